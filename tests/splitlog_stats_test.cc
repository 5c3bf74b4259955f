// splitlog --stats: its counts on the pipe KorvelStats, read as a machine
// reads them. The real program in a private pipe directory, its
// transaction log served and its pipes read by this process; each text is
// checked by the format's own parsers, Debian's prometheus_client (with
// /usr/bin/python3) and promtool out of Debian's prometheus package.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::OnConsole;
using SplitlogReaders::Occurrences;

namespace fs = std::filesystem;

const char* const kPipes[] = {"KorvelSMTPLog", "KorvelPOPLog"};
const char* const kDropLabels[] = {"SMTP", "POP"};
const char* const kFamilies[][2] = {
    {"korvel_lines", "counter"},         {"korvel_lines_dropped", "counter"},
    {"korvel_readers", "gauge"},         {"korvel_reader_lines_lost", "counter"},
    {"korvel_console_lines", "counter"}, {"korvel_start_time_seconds", "gauge"},
};

// The whole text of one reading of the pipe; "" when it could not be had.
std::string ReadStats() {
  Harness::PipeClient stats;
  if (stats.OpenWhenFree("KorvelStats") != NO_ERROR || !stats.ReadToEnd()) {
    ADD_FAILURE() << "the stats pipe could not be read";
    return "";
  }
  EXPECT_EQ(stats.readResult, NO_ERROR);
  return stats.data;
}

// What prometheus_client makes of each text, one line each: "family NAME
// TYPE HELP", and "sample NAME{LABEL=VALUE,...} VALUE" with the labels in
// order of their names.
constexpr char kParse[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for path in sys.argv[1:]:
    print("text", path)
    with open(path) as text:
        for family in text_string_to_metric_families(text.read()):
            print("family", family.name, family.type, family.documentation)
            for sample in family.samples:
                labels = ",".join(k + "=" + v for k, v in sorted(sample.labels.items()))
                assert sample.value == int(sample.value), sample
                print("sample", sample.name + "{" + labels + "}", int(sample.value))
)";

// One text as the parser read it.
struct Reading {
  std::map<std::string, std::string> families;  // name: type and help
  std::map<std::string, long long> samples;     // name and labels: value
};

// The name and labels of a sample, as kParse writes them.
std::string Key(const std::string& name, const std::string& pipe = "",
                const std::string& cause = "", int reader = 0) {
  std::string labels;
  auto add = [&](const std::string& label, const std::string& value) {
    if (value.empty()) return;
    labels += (labels.empty() ? "" : ",") + label + "=" + value;
  };
  add("cause", cause);
  add("pipe", pipe);
  add("reader", reader > 0 ? std::to_string(reader) : "");
  return name + "{" + labels + "}";
}

// Each text parsed by prometheus_client; empty after a failure of the test.
std::vector<Reading> Parse(const Harness::PipeDir& dir, const std::vector<std::string>& texts) {
  std::vector<std::string> args = {"-c", kParse};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string path = dir.File("stats-" + std::to_string(i) + ".prom");
    std::ofstream(path) << texts[i];
    args.push_back(path);
  }
  Harness::SpawnOptions options;
  options.captureErrors = true;
  Harness::Child python = Harness::Spawn("/usr/bin/python3", args, dir, options);
  int status = Harness::WaitExit(python);
  std::string errors = Harness::ErrorOutput(python);
  if (errors.find("No module named 'prometheus_client'") != std::string::npos) {
    ADD_FAILURE() << "prometheus_client is not installed (python3-prometheus-client), so the "
                     "texts cannot be checked";
    return {};
  }
  if (status != 0) {
    ADD_FAILURE() << "prometheus_client refuses a text (status " << status << "): " << errors;
    return {};
  }
  std::vector<Reading> readings;
  std::istringstream lines(Harness::Output(python));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "text") {
      readings.emplace_back();
    } else if (kind == "family" && !readings.empty()) {
      std::string rest;
      std::getline(words >> std::ws, rest);
      readings.back().families[name] = rest;
    } else if (kind == "sample" && !readings.empty()) {
      long long value = 0;
      words >> value;
      readings.back().samples[name] = value;
    }
  }
  EXPECT_EQ(readings.size(), texts.size());
  return readings;
}

// promtool out of Debian's prometheus package, taken out of it once into
// the build tree with apt-get download and dpkg-deb -x; the package itself
// is never installed, since it starts a server. "" and why, when it cannot
// be had.
std::string Promtool(const Harness::PipeDir& dir, std::string& why) {
  const fs::path root = fs::path(KORVEL_BIN_DIR).parent_path() / "promtool";
  const fs::path tool = root / "usr/bin/promtool";
  if (fs::exists(tool)) return tool;
  char scratch[] = KORVEL_BIN_DIR "/../promtool-XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    why = "no scratch directory for promtool";
    return "";
  }
  Harness::SpawnOptions options;
  options.captureErrors = true;
  Harness::Child fetch = Harness::Spawn(
      "sh",
      {"-c", "cd \"$1\" && apt-get download prometheus && dpkg-deb -x prometheus_*.deb root", "sh",
       scratch},
      dir, options);
  int status = Harness::WaitExit(fetch, 120);
  std::error_code ignored;
  // Another test may have put it there meanwhile: then this copy goes.
  if (status == 0) fs::rename(fs::path(scratch) / "root", root, ignored);
  fs::remove_all(scratch, ignored);
  if (fs::exists(tool)) return tool;
  std::string errors = Harness::ErrorOutput(fetch);
  why = "promtool: apt-get download prometheus failed (status " + std::to_string(status) +
        "): " + errors.substr(0, errors.find('\n'));
  return "";
}

// `promtool check metrics` on one text: "" when it finds nothing wrong.
std::string PromtoolProblems(const std::string& promtool, const Harness::PipeDir& dir,
                             const std::string& text) {
  Harness::SpawnOptions options;
  options.input = text;
  options.captureErrors = true;
  Harness::Child check = Harness::Spawn(promtool, {"check", "metrics"}, dir, options);
  int status = Harness::WaitExit(check);
  std::string problems = Harness::Output(check) + Harness::ErrorOutput(check);
  if (status == 0 && problems.empty()) return "";
  return "status " + std::to_string(status) + ": " + problems;
}

// Every sample a reading of splitlog with `readers` on each pipe holds, and
// no other; every family with its type and a help text.
void ExpectAllSamples(const Reading& reading, int readers) {
  for (const auto& family : kFamilies) {
    auto found = reading.families.find(family[0]);
    ASSERT_NE(found, reading.families.end()) << family[0];
    EXPECT_EQ(found->second.substr(0, found->second.find(' ')), family[1]) << family[0];
    EXPECT_GT(found->second.size(), std::string(family[1]).size() + 1) << family[0] << ": no help";
  }
  EXPECT_EQ(reading.families.size(), std::size(kFamilies));
  std::vector<std::string> keys;
  for (const char* pipe : kPipes) {
    keys.push_back(Key("korvel_lines_total", pipe));
    for (const char* cause : {"no_reader", "queue_full", "write_failed"})
      keys.push_back(Key("korvel_lines_dropped_total", pipe, cause));
    keys.push_back(Key("korvel_readers", pipe));
    for (int reader = 1; reader <= readers; ++reader) {
      for (const char* cause : {"queue_full", "write_failed"})
        keys.push_back(Key("korvel_reader_lines_lost_total", pipe, cause, reader));
    }
  }
  keys.push_back(Key("korvel_console_lines_total"));
  keys.push_back(Key("korvel_start_time_seconds"));
  for (const std::string& key : keys) EXPECT_EQ(reading.samples.count(key), 1u) << key;
  EXPECT_EQ(reading.samples.size(), keys.size());
}

// The drop line that splitlog writes for the counts of `reading`, with
// each reader's part in brackets when there are several.
// The drop line of the counts in `reading`, the places of each pipe in
// `taken` listed. Who lost the lines the counts do not tell: that is left
// out (WithoutReaders).
std::string WithoutReaders(const std::string& line) {
  static const std::regex kEarlier(", \\+[0-9]+ earlier");
  static const std::regex kNamed(" \\([^()]*, pid [0-9]+\\)");
  static const std::regex kReader(", reader(?=[;\n])");
  std::string text = std::regex_replace(line, kEarlier, "");
  return std::regex_replace(std::regex_replace(text, kNamed, ""), kReader, "");
}

std::string DropLineOf(const Reading& reading, int readers, const int (&taken)[2]) {
  std::string parts[2];
  for (int i = 0; i < 2; ++i) {
    auto at = [&](const std::string& key) { return static_cast<int>(reading.samples.at(key)); };
    parts[i] = SplitlogReaders::PipeCounts(
        kDropLabels[i], at(Key("korvel_lines_total", kPipes[i])),
        at(Key("korvel_lines_dropped_total", kPipes[i], "no_reader")),
        at(Key("korvel_lines_dropped_total", kPipes[i], "queue_full")),
        at(Key("korvel_lines_dropped_total", kPipes[i], "write_failed")));
    if (readers == 1 || taken[i] == 0) continue;
    parts[i] += " [";
    for (int reader = 1; reader <= taken[i]; ++reader) {
      int queueFull = at(Key("korvel_reader_lines_lost_total", kPipes[i], "queue_full", reader));
      int writeFailed =
          at(Key("korvel_reader_lines_lost_total", kPipes[i], "write_failed", reader));
      parts[i] += (reader > 1 ? ", reader " : "reader ") + std::to_string(reader) + ": " +
                  std::to_string(queueFull + writeFailed) + " lost";
      if (queueFull + writeFailed > 0) {
        parts[i] += " (" + std::to_string(queueFull) + " queue full, " +
                    std::to_string(writeFailed) + " write failed)";
      }
    }
    parts[i] += "]";
  }
  return WithoutReaders(SplitlogReaders::DropLine(parts[0], parts[1]));
}

// The transaction log that the test serves, and what went into it.
struct Log {
  Harness::PipeServer server;
  int smtp = 0;
  int pop = 0;
  int console = 0;
};

// Lines at 1500 a second, in pieces of 15, on a thread of their own until
// told to stop: of each ten, seven SMTP, two POP and one for the console.
struct Feeder {
  explicit Feeder(Log& log) : log(log), thread([this] { Run(); }) {}
  ~Feeder() { Stop(); }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  void Run() {
    for (int n = 0; !stop;) {
      std::string piece;
      for (int i = 0; i < 15; ++i, ++n) {
        const char* tag = n % 10 < 7 ? "S" : n % 10 < 9 ? "P" : "-";
        char line[64];
        std::snprintf(line, sizeof line, "2024-05-01 10:00:00 %s line %06d\r\n", tag, n);
        piece += line;
        int& count = *tag == 'S' ? log.smtp : *tag == 'P' ? log.pop : log.console;
        ++count;
      }
      if (log.server.Write(piece) != NO_ERROR) return;
      written += 15;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Log& log;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread thread;
};

// A reader that reads all it gets on a thread of its own, until it is done
// with, whichever way the test ends.
struct KeepReading {
  explicit KeepReading(Harness::PipeClient& reader)
      : thread([this, &reader] {
          while (!done) reader.ReadUntil("never comes", 0.05);
        }) {}
  ~KeepReading() { Stop(); }
  void Stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> done{false};
  std::thread thread;
};

// Probes go to the SMTP pipe until `reader` has one, then a last one: once
// it has that, the reader has been given every line before it.
bool CatchUp(Log& log, Harness::PipeClient& reader) {
  const std::string probe = "2024-05-01 10:00:01 S probe\r\n";
  const std::string last = "2024-05-01 10:00:01 S last probe\r\n";
  bool caught = WaitUntil([&] {
    log.server.Write(probe);
    ++log.smtp;
    return reader.ReadUntil(probe, 0.02);
  });
  log.server.Write(last);
  ++log.smtp;
  return caught && reader.ReadUntil(last);
}

// Lines flow, readers of the SMTP pipe come and go (one that reads a
// while, one that reads nothing and loses lines), and the counts are read
// again and again: each reading is a whole text that both parsers take,
// every count only grows, and once every reader left has been given every
// line, the counts are those of the SIGUSR1 line and of the end line.
TEST(SplitlogStats, TheCountsReadWhileLinesFlowAreWholeAndEndAsTheDropLine) {
  std::string why;
  std::string promtool;
  {
    Harness::PipeDir scratch;
    promtool = Promtool(scratch, why);
  }
  for (int readers : {1, 2}) {
    SCOPED_TRACE("--readers " + std::to_string(readers));
    Harness::PipeDir dir;
    Log log;
    Harness::Child splitlog;
    auto started = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(
        log.server, splitlog, dir, {"--stats", "--readers", std::to_string(readers)}));
    std::vector<std::string> texts = {ReadStats()};

    // With two places, one reader stays throughout and reads all it gets.
    Harness::PipeClient staying;
    std::optional<KeepReading> reading;
    if (readers == 2) {
      log.smtp += SplitlogReaders::ConnectReader(log.server, staying, "KorvelSMTPLog", 'S').sent;
      reading.emplace(staying);
    }

    {
      Feeder feeder(log);
      for (int round = 0; round < 3; ++round) {
        Harness::PipeClient viewer;
        ASSERT_EQ(viewer.OpenWhenFree("KorvelSMTPLog"), NO_ERROR);
        ASSERT_TRUE(WaitUntil([&] {
          viewer.ReadUntil("never comes", 0.02);
          return Occurrences(viewer.data, "\r\n") >= 30;
        }));
        viewer.Close();
        texts.push_back(ReadStats());

        Harness::SocketReader stalled;
        ASSERT_TRUE(stalled.Connect("KorvelSMTPLog"));
        int until = feeder.written + 300;
        ASSERT_TRUE(WaitUntil([&] { return feeder.written >= until; }));
        texts.push_back(ReadStats());
        stalled.Close();
      }
    }

    // The reader left is given every line, and the counts stand still.
    Harness::PipeClient last;
    if (readers == 2) {
      reading->Stop();
    } else {
      ASSERT_EQ(last.OpenWhenFree("KorvelSMTPLog"), NO_ERROR);
    }
    Harness::PipeClient& remaining = readers == 2 ? staying : last;
    ASSERT_TRUE(CatchUp(log, remaining));
    const std::string oneReader = "korvel_readers{pipe=\"KorvelSMTPLog\"} 1\n";
    std::string before;
    ASSERT_TRUE(WaitUntil([&] {
      std::string now = ReadStats();
      bool still = now == before && now.find(oneReader) != std::string::npos;
      before = now;
      return still;
    }));
    texts.push_back(before);

    const std::string asked = SplitlogReaders::AskForCounts(splitlog);
    log.server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    auto now = static_cast<long long>(std::time(nullptr));

    std::vector<Reading> readings = Parse(dir, texts);
    ASSERT_EQ(readings.size(), texts.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
      SCOPED_TRACE("reading " + std::to_string(i) + ":\n" + texts[i]);
      ExpectAllSamples(readings[i], readers);
      for (const auto& [key, value] : readings[i].samples) {
        if (key.rfind("korvel_readers{", 0) == 0) {
          EXPECT_LE(value, readers) << key;
        } else if (i > 0) {
          EXPECT_GE(value, readings[i - 1].samples[key]) << key;
        }
      }
      long long start = readings[i].samples[Key("korvel_start_time_seconds")];
      EXPECT_GE(start, started - 1);
      EXPECT_LE(start, now + 1);
      if (i > 0) {
        EXPECT_EQ(start, readings[0].samples[Key("korvel_start_time_seconds")]);
      }
    }

    // At the end every line counted once; the POP pipe never had a reader.
    const Reading& end = readings.back();
    EXPECT_EQ(end.samples.at(Key("korvel_lines_total", kPipes[0])), log.smtp);
    EXPECT_EQ(end.samples.at(Key("korvel_lines_total", kPipes[1])), log.pop);
    EXPECT_EQ(end.samples.at(Key("korvel_lines_dropped_total", kPipes[1], "no_reader")), log.pop);
    EXPECT_EQ(end.samples.at(Key("korvel_console_lines_total")), log.console);
    long long lost = 0;
    for (int reader = 1; reader <= readers; ++reader) {
      for (const char* cause : {"queue_full", "write_failed"}) {
        long long count =
            end.samples.at(Key("korvel_reader_lines_lost_total", kPipes[0], cause, reader));
        lost += count;
        // One reader's losses are the pipe's.
        if (readers == 1) {
          EXPECT_EQ(count, end.samples.at(Key("korvel_lines_dropped_total", kPipes[0], cause)));
        }
      }
    }
    EXPECT_GT(lost, 0) << "no reader lost a line, so no end line is written";

    // The end line, and the SIGUSR1 line before it (more than one where
    // ThreadSanitizer made the test ask again), all say the same.
    // Every SMTP place took a reader; the POP pipe never had one.
    std::string expected = DropLineOf(end, readers, {readers, 0});
    EXPECT_EQ(WithoutReaders(asked), expected);
    std::string errors = WithoutReaders(Harness::ErrorOutput(splitlog));
    std::size_t lines = Occurrences(errors, "\n");
    EXPECT_EQ(errors, [&] {
      std::string all;
      for (std::size_t i = 0; i < lines; ++i) all += expected;
      return all;
    }());
    if (kThreadSanitizer) {
      EXPECT_GE(lines, 2u) << errors;
    } else {
      EXPECT_EQ(lines, 2u) << errors;
    }

    if (promtool.empty()) continue;
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(PromtoolProblems(promtool, dir, texts[i]), "") << texts[i];
  }
  if (promtool.empty()) GTEST_SKIP() << why;
}

// One reader at a time, as on the other pipes: the next is told busy until
// the one before has taken its text and gone, or has had a second; the text
// is whole even with 16 readers on each pipe, the largest there is.
TEST(SplitlogStats, OneReaderAtATimeAndOneThatTakesNothingIsLetGoAfterASecond) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(
      SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--stats", "--readers", "16"}));
  const std::string lastFamily =
      "# TYPE korvel_start_time_seconds gauge\nkorvel_start_time_seconds ";
  auto whole = [&](const std::string& text) {
    std::size_t at = text.find(lastFamily);
    return text.rfind("# HELP korvel_lines_total ", 0) == 0 && at != std::string::npos &&
           text.find('\n', at + lastFamily.size()) == text.size() - 1 &&
           Occurrences(text, "korvel_reader_lines_lost_total{") == 2 * 16 * 2;
  };

  Harness::PipeClient first;
  ASSERT_EQ(first.OpenWhenThere("KorvelStats"), NO_ERROR);
  ASSERT_TRUE(first.ReadUntil(lastFamily));
  Harness::PipeClient second;
  EXPECT_EQ(second.Open("KorvelStats"), ERROR_PIPE_BUSY);
  ASSERT_TRUE(first.ReadToEnd());
  EXPECT_TRUE(whole(first.data)) << first.data;
  first.Close();
  ASSERT_EQ(second.OpenWhenFree("KorvelStats"), NO_ERROR);
  ASSERT_TRUE(second.ReadToEnd());
  EXPECT_TRUE(whole(second.data)) << second.data;
  second.Close();

  // A reader that takes nothing holds the pipe for a second, and keeps its
  // text.
  Harness::PipeClient idle;
  ASSERT_EQ(idle.OpenWhenFree("KorvelStats"), NO_ERROR);
  auto opened = std::chrono::steady_clock::now();
  Harness::PipeClient next;
  ASSERT_EQ(next.OpenWhenFree("KorvelStats"), NO_ERROR);
  EXPECT_GE(MillisecondsSince(opened), 900);
  ASSERT_TRUE(next.ReadToEnd());
  EXPECT_TRUE(whole(next.data)) << next.data;
  ASSERT_TRUE(idle.ReadToEnd());
  EXPECT_TRUE(whole(idle.data)) << idle.data;

  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

// Without --stats there is no such pipe.
TEST(SplitlogStats, WithoutTheOptionThereIsNoStatsPipe) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
  EXPECT_FALSE(fs::exists(dir.File("korvelstats")));
  EXPECT_FALSE(fs::exists(dir.File("korvelstats.LCK")));
  Harness::PipeClient stats;
  EXPECT_EQ(stats.Open("KorvelStats"), ERROR_PATH_NOT_FOUND);
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

// A stats pipe that cannot be made is told in one line of splitlog's own,
// and splitlog goes on as it would without the option.
TEST(SplitlogStats, AStatsPipeThatCannotBeMadeIsToldInOneLineAndSplitlogGoesOn) {
  struct Case {
    const char* name;
    APIRET code;
  };
  const Case cases[] = {
      {"served by another", ERROR_PIPE_BUSY},
      {"a FIFO at its lock file", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Harness::PipeServer other;
    if (c.code == ERROR_PIPE_BUSY) {
      ASSERT_EQ(other.Create("KorvelStats"), NO_ERROR);
    } else {
      ASSERT_EQ(mkfifo(dir.File("korvelstats.LCK").c_str(), 0600), 0);
    }
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--stats"}));
    Harness::PipeClient reader;
    ASSERT_GT(SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S').arrived, 0);
    const std::string line = "2024-05-01 10:00:00 S after\r\n";
    ASSERT_EQ(server.Write(line), NO_ERROR);
    EXPECT_TRUE(reader.ReadUntil(line));
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);

    std::string reason = Harness::SystemText(c.code);
    reason.resize(reason.size() - 2);  // its CR LF
    EXPECT_EQ(Harness::Output(splitlog), "*** NO STATS PIPE: " + reason + " ***\r\n" +
                                             ConsoleText::kOpening + ConsoleText::kOpened +
                                             ConsoleText::kEndOfData + ConsoleText::kFinished);
    if (c.code == ERROR_ACCESS_DENIED) {
      struct stat status;
      ASSERT_EQ(lstat(dir.File("korvelstats.LCK").c_str(), &status), 0);
      EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "what was at its name was taken";
    }
  }
}

}  // namespace
