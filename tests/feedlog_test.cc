// feedlog as the tests and users meet it: the real binary serving a pipe in
// a private directory, fed through its standard input, read here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

Harness::Child Feed(const Harness::PipeDir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  Harness::SpawnOptions options;
  options.inputPipe = true;
  options.captureErrors = true;
  options.env = env;
  return Harness::Spawn("feedlog", args, dir, options);
}

bool IsEmpty(const std::string& dir) { return std::filesystem::is_empty(dir); }

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `count` lines of a recorded log with LF line ends, as Linux keeps its logs:
// six in ten SMTP, three POP, one untagged.
std::string RecordedLog(int count) {
  std::string log;
  for (int i = 0; i < count; ++i) {
    const char* tag = i % 10 < 6 ? "S" : i % 10 < 9 ? "P" : "-";
    char line[96];
    std::snprintf(line, sizeof line, "2024-05-01 10:%02d:%02d %s line %04d of the replay\n",
                  i / 60 % 60, i % 60, tag, i);
    log += line;
  }
  return log;
}

// The lines of `log` tagged `tag` (all of them for ""), their LF as CR LF.
std::string LinesTagged(const std::string& log, const std::string& tag) {
  std::string lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    if (tag.empty() || line.compare(20, 2, tag + " ") == 0) lines += line + "\r\n";
    at = end + 1;
  }
  return lines;
}

TEST(Feedlog, PassesItsInputToTheReaderAsItArrives) {
  Harness::PipeDir dir;
  Harness::Child feed = Feed(dir, {});
  // Input that comes before any reader waits for one.
  ASSERT_TRUE(Harness::WriteInput(feed, "2024-05-01 10:00:00 S 220 ready\r\n"));
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
  EXPECT_TRUE(reader.ReadUntil("ready\r\n"));
  // Half a line goes on at once, without waiting for its end.
  ASSERT_TRUE(Harness::WriteInput(feed, "2024-05-01 10:00:01 P +OK"));
  EXPECT_TRUE(reader.ReadUntil("P +OK"));
  ASSERT_TRUE(Harness::WriteInput(feed, " POP3 ready\r\n"));

  Harness::CloseInput(feed);
  EXPECT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(reader.data,
            "2024-05-01 10:00:00 S 220 ready\r\n2024-05-01 10:00:01 P +OK POP3 ready\r\n");
  EXPECT_EQ(reader.readResult, NO_ERROR);
  EXPECT_EQ(Harness::WaitExit(feed), 0);
  EXPECT_EQ(Harness::Output(feed), "");
  EXPECT_EQ(Harness::ErrorOutput(feed), "");
  EXPECT_TRUE(IsEmpty(dir.path));
}

// feedlog's input as the README's recipes give it: a pipe that the test
// writes, or `tail -F` of a file that the test appends to.
enum class Source { kPipe, kTail };

struct Input {
  Source source = Source::kPipe;
  std::string file;
  Harness::Child tail;
  Harness::Child feed;

  bool Start(const Harness::PipeDir& dir, Source from, const std::vector<std::string>& args = {}) {
    source = from;
    Harness::SpawnOptions options;
    options.captureErrors = true;
    if (source == Source::kPipe) {
      options.inputPipe = true;
      feed = Harness::Spawn("feedlog", args, dir, options);
      return feed.pid > 0;
    }
    file = dir.File("live.log");
    std::ofstream(file).close();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    Harness::SpawnOptions tailOptions;
    tailOptions.outputFd = ends[1];
    tail = Harness::Spawn("tail", {"-n", "+1", "-F", file}, dir, tailOptions);
    options.inputFd = ends[0];
    feed = Harness::Spawn("feedlog", args, dir, options);
    close(ends[0]);
    close(ends[1]);
    return tail.pid > 0 && feed.pid > 0;
  }
  // In one write, as a burst comes.
  bool Write(const std::string& text) {
    if (source == Source::kPipe) return Harness::WriteInput(feed, text);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
    out.flush();
    return out.good();
  }
  // feedlog's end, by the end of its input; its status.
  int End() {
    if (source == Source::kPipe) {
      Harness::CloseInput(feed);
    } else {
      Harness::Kill(tail, SIGTERM);
      Harness::WaitExit(tail);
    }
    return Harness::WaitExit(feed);
  }
};

// A reader of feedlog's pipe: a client of the tests, socat, or splitlog
// (which shows these untagged lines on its console).
enum class ReaderKind { kClient, kSocat, kSplitlog };

struct Reader {
  ReaderKind kind = ReaderKind::kClient;
  Harness::PipeClient client;
  Harness::Child child;

  // Until it is connected. socat tries again while the pipe refuses it, as
  // it does for a moment between two readers.
  bool Connect(const Harness::PipeDir& dir, ReaderKind as) {
    kind = as;
    if (kind == ReaderKind::kClient) return client.OpenWhenFree("KorvelTransLog") == NO_ERROR;
    if (kind == ReaderKind::kSplitlog) {
      child = Harness::Spawn("splitlog", {}, dir);
      return Harness::WaitForOutput(child, ConsoleText::kOpened);
    }
    Harness::SpawnOptions options;
    options.captureErrors = true;
    child = Harness::Spawn(
        "socat",
        {"-d", "-d", "-u",
         "UNIX-CONNECT:" + dir.File("korveltranslog") + ",retry=400,interval=0.05", "-"},
        dir, options);
    return WaitUntil([&] {
             return child.ended ||
                    Harness::ErrorOutput(child).find("successfully connected") != std::string::npos;
           }) &&
           !child.ended;
  }
  // `text` as it went into feedlog, LF line ends and all.
  bool ReadUntil(const std::string& text) {
    std::string sent = LinesTagged(text, "");
    if (kind == ReaderKind::kClient) return client.ReadUntil(sent);
    if (kind == ReaderKind::kSocat) return Harness::WaitForOutput(child, sent);
    return Harness::WaitForOutput(child, ConsoleText::OnConsole(sent));
  }
  // Whether all it got is `text`, as it went into feedlog.
  bool GotOnly(const std::string& text) {
    std::string sent = LinesTagged(text, "");
    if (kind == ReaderKind::kClient) return client.data == sent;
    if (kind == ReaderKind::kSocat) return child.output == sent;
    return child.output ==
           ConsoleText::kOpening + ConsoleText::kOpened + ConsoleText::OnConsole(sent);
  }
  void Leave() {
    if (kind == ReaderKind::kClient) {
      client.Close();
      return;
    }
    Harness::Kill(child, SIGTERM);
    Harness::WaitExit(child);
  }
};

// A reader that leaves while feedlog waits for input is noticed at once: the
// next one is let in, socat too, and gets every line read after it came.
TEST(Feedlog, TheNextReaderGetsEveryLineAfterOneLeaves) {
  struct Case {
    const char* name;
    Source source;
    ReaderKind readers;
  };
  const Case cases[] = {
      {"a pipe, clients of the tests", Source::kPipe, ReaderKind::kClient},
      {"a pipe, socat", Source::kPipe, ReaderKind::kSocat},
      {"a pipe, splitlog stopped and started again", Source::kPipe, ReaderKind::kSplitlog},
      {"tail -F, socat", Source::kTail, ReaderKind::kSocat},
      {"tail -F, splitlog stopped and started again", Source::kTail, ReaderKind::kSplitlog},
  };
  const std::string one = "2024-05-01 10:00:00 - line one\n";
  const std::string two = "2024-05-01 10:00:01 - line two\n";
  const std::string three = "2024-05-01 10:00:02 - line three\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Input input;
    ASSERT_TRUE(input.Start(dir, c.source));
    Reader first;
    ASSERT_TRUE(first.Connect(dir, c.readers));
    ASSERT_TRUE(input.Write(one));
    ASSERT_TRUE(first.ReadUntil(one));
    first.Leave();

    Reader next;
    ASSERT_TRUE(next.Connect(dir, c.readers)) << "the next reader was not let in";
    ASSERT_TRUE(input.Write(two));
    ASSERT_TRUE(input.Write(three));
    EXPECT_TRUE(next.ReadUntil(two + three));
    EXPECT_EQ(input.End(), 0);
    EXPECT_TRUE(next.GotOnly(two + three));
    EXPECT_EQ(Harness::ErrorOutput(input.feed), "");
  }
}

// Standard input that ends while no reader is there, with nothing left in
// it: once a reader has left, that ends feedlog, its pipe removed; before
// the first reader, feedlog waits for one all the same, and then gives it
// the end at once.
TEST(Feedlog, AnInputThatEndsWhileNoReaderIsThere) {
  const std::vector<std::string> files = {"korveltranslog", "korveltranslog.LCK",
                                          "korveltranslog.NEW"};
  auto left = [](const Harness::PipeDir& dir, const std::vector<std::string>& names) {
    std::string there;
    for (const std::string& name : names)
      if (std::filesystem::exists(std::filesystem::symlink_status(dir.File(name))))
        there += " " + name;
    return there;
  };
  {
    SCOPED_TRACE("after a reader left");
    Harness::PipeDir dir;
    Input input;
    ASSERT_TRUE(input.Start(dir, Source::kPipe));
    Reader first;
    ASSERT_TRUE(first.Connect(dir, ReaderKind::kClient));
    const std::string line = "2024-05-01 10:00:00 - the only line\n";
    ASSERT_TRUE(input.Write(line));
    ASSERT_TRUE(first.ReadUntil(line));
    first.Leave();
    EXPECT_EQ(input.End(), 0);
    EXPECT_EQ(left(dir, files), "");
  }
  {
    SCOPED_TRACE("before the first reader");
    Harness::PipeDir dir;
    Harness::SpawnOptions options;
    options.input = "";
    options.captureErrors = true;
    Harness::Child feed = Harness::Spawn("feedlog", {}, dir, options);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("korveltranslog")); }));
    // Time enough to have seen the end of its input, were it looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Harness::PipeClient reader;
    ASSERT_EQ(reader.Open("KorvelTransLog"), NO_ERROR) << "feedlog did not wait for its reader";
    EXPECT_TRUE(reader.ReadToEnd());
    EXPECT_EQ(reader.data, "");
    EXPECT_EQ(Harness::WaitExit(feed), 0);
    EXPECT_EQ(Harness::ErrorOutput(feed), "");
    EXPECT_EQ(left(dir, files), "");
  }
}

// A line that its reader left in the middle of goes whole to the next
// reader: the part the reader that left took, and the rest.
TEST(Feedlog, ALineItsReaderLeftGoesWholeToTheNext) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string before;  // written while the first reader is there
    std::string seen;    // what the first reader reads of it before it leaves
    std::string after;   // written once the next reader is there
    std::string wanted;  // all the next reader gets
  };
  const Case cases[] = {
      {"the reader left after the first piece of the line",
       {},
       "2024-05-01 10:00:00 S half a li",
       "half a li",
       "ne\n",
       "2024-05-01 10:00:00 S half a line\r\n"},
      // The pace holds the second line back while the reader leaves, so
      // that its write finds the reader gone.
      {"the write found the reader gone",
       {"--rate", "0.5"},
       "2024-05-01 10:00:00 S one\n2024-05-01 10:00:01 S two\n",
       "S one\r\n",
       "2024-05-01 10:00:02 S three\n",
       "2024-05-01 10:00:01 S two\r\n2024-05-01 10:00:02 S three\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Input input;
    ASSERT_TRUE(input.Start(dir, Source::kPipe, c.args));
    Harness::PipeClient first;
    ASSERT_EQ(first.OpenWhenThere("KorvelTransLog"), NO_ERROR);
    ASSERT_TRUE(input.Write(c.before));
    ASSERT_TRUE(first.ReadUntil(c.seen));
    first.Close();

    Harness::PipeClient next;
    ASSERT_EQ(next.OpenWhenFree("KorvelTransLog"), NO_ERROR);
    ASSERT_TRUE(input.Write(c.after));
    EXPECT_EQ(input.End(), 0);
    EXPECT_TRUE(next.ReadToEnd());
    EXPECT_EQ(next.data, c.wanted);
  }
}

bool Fits(const std::string& text, const std::string& pattern);

// Asks feedlog for its status with SIGUSR1, one request at a time, until
// its answer is `line`: the counts of a line that a reader has just been
// given may be taken a moment after it reads it, so an early answer may tell
// one less.
bool AskUntil(Harness::Child& feed, const std::string& line) {
  auto answers = [&] {
    std::string errors = Harness::ErrorOutput(feed);
    return std::count(errors.begin(), errors.end(), '\n');
  };
  for (int asked = 0; asked < 100; ++asked) {
    auto before = answers();
    Harness::Kill(feed, SIGUSR1);
    if (!WaitUntil([&] { return answers() > before; })) return false;
    if (feed.errors.ends_with(line)) return true;
  }
  return false;
}

// SIGUSR1 asks feedlog how far it has got, as it asks dd: one line on
// standard error with the lines fed and the readers served, whether or not
// that is a terminal, and feedlog goes on serving its pipe, its files where
// they were, to the end of its input.
TEST(Feedlog, SIGUSR1TellsTheLinesFedAndTheReadersServedAndItGoesOn) {
  Harness::PipeDir dir;
  Harness::Child feed = Feed(dir, {});
  ASSERT_TRUE(Harness::WaitUntilCaught(feed, SIGUSR1));
  EXPECT_TRUE(AskUntil(feed, "feedlog: 0 lines fed, 0 readers served\n"))
      << Harness::ErrorOutput(feed);

  ASSERT_TRUE(Harness::WriteInput(feed, "line 1\nline 2\nline 3\n"));
  {
    Harness::PipeClient reader;
    ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
    ASSERT_TRUE(reader.ReadUntil("line 3\r\n"));
    EXPECT_TRUE(AskUntil(feed, "feedlog: 3 lines fed, 1 reader served\n"))
        << Harness::ErrorOutput(feed);
    for (const char* file : {"korveltranslog", "korveltranslog.LCK"})
      EXPECT_TRUE(std::filesystem::exists(dir.File(file))) << file << " is gone";
  }
  ASSERT_TRUE(Harness::WriteInput(feed, "line 4\nline 5\n"));
  Harness::PipeClient next;
  ASSERT_EQ(next.OpenWhenFree("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(next.ReadUntil("line 5\r\n"));
  EXPECT_EQ(next.data, "line 4\r\nline 5\r\n");
  EXPECT_TRUE(AskUntil(feed, "feedlog: 5 lines fed, 2 readers served\n"))
      << Harness::ErrorOutput(feed);

  Harness::CloseInput(feed);
  EXPECT_TRUE(next.ReadToEnd());
  EXPECT_EQ(Harness::WaitExit(feed), 0);
  EXPECT_EQ(feed.output, "");
  // Every answer is the one line, its counts as they were then.
  std::istringstream answers(feed.errors);
  for (std::string answer; std::getline(answers, answer);) {
    EXPECT_TRUE(Fits(answer, "feedlog: # lines fed, # readers served") ||
                Fits(answer, "feedlog: # lines fed, # reader served") ||
                Fits(answer, "feedlog: # line fed, # reader served"))
        << answer;
  }
  EXPECT_TRUE(IsEmpty(dir.path));
}

TEST(Feedlog, APipeThatCannotBeCreatedIsOneLineOnStandardErrorAndStatusOne) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  std::string file = dir.File("file");
  std::ofstream(file) << "not a directory";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{},
       {},
       "feedlog: cannot create \\PIPE\\KorvelTransLog: The pipe is in use by another client. "
       "(error 231)\n"},
      {{"KorvelSMTPLog"},
       {"KORVEL_PIPE_DIR=" + file},
       "feedlog: cannot create \\PIPE\\KorvelSMTPLog: Access to the file, pipe or directory is "
       "not allowed. (error 5)\n"},
      {{"../KorvelSMTPLog"},
       {},
       "feedlog: cannot create \\PIPE\\../KorvelSMTPLog: The name cannot be used for a file or "
       "pipe. (error 123)\n"},
  };
  for (const Case& c : cases) {
    Harness::Child feed = Feed(dir, c.args, c.env);
    EXPECT_EQ(Harness::WaitExit(feed), 1) << c.message;
    EXPECT_EQ(Harness::Output(feed), "") << c.message;
    EXPECT_EQ(Harness::ErrorOutput(feed), c.message);
  }
}

// Each case is fed in pieces, and each piece is through feedlog before the
// next is written, so that every piece is a read of its own.
TEST(Feedlog, LineEndsBecomeCrLfUnlessRaw) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> pieces;  // input, and what goes out for it
  };
  const std::string manyLfs(5000, '\n');
  std::string manyCrLfs;
  for (int i = 0; i < 5000; ++i) manyCrLfs += "\r\n";
  const Case cases[] = {
      {"LF", {}, {{"a\nb\n", "a\r\nb\r\n"}}},
      {"CR LF", {}, {{"a\r\nb\r\n", "a\r\nb\r\n"}}},
      {"CR and LF in different reads", {}, {{"a\r", "a\r"}, {"\nb\n", "\nb\r\n"}}},
      {"a LF first in a read after a line's text", {}, {{"a", "a"}, {"\nb", "\r\nb"}}},
      {"a LF first of all", {}, {{"\nb\n", "\r\nb\r\n"}}},
      {"empty lines", {}, {{"\n\n\r\n\n", "\r\n\r\n\r\n\r\n"}}},
      {"a lone CR", {}, {{"a\rb\n", "a\rb\r\n"}, {"c\r", "c\r"}, {"d\n", "d\r\n"}}},
      {"CR CR LF", {}, {{"a\r\r\n", "a\r\r\n"}}},
      {"a last line without an end", {}, {{"a\nlast", "a\r\nlast"}}},
      {"a read of LFs alone, twice its size out", {}, {{manyLfs, manyCrLfs}}},
      {"--raw", {"--raw"}, {{"a\nb\r\n\rc\n", "a\nb\r\n\rc\n"}, {"\n", "\n"}}},
      {"--rate", {"--rate", "1000"}, {{"a\nb\r\n", "a\r\nb\r\n"}, {"\nc", "\r\nc"}}},
      {"--raw --rate", {"--raw", "--rate", "1000"}, {{"a\nb\r\n", "a\nb\r\n"}}},
      {"--full-speed", {"--full-speed"}, {{"a\nb\r\n", "a\r\nb\r\n"}, {"\nc", "\r\nc"}}},
      {"--raw --full-speed", {"--raw", "--full-speed"}, {{"a\nb\r\n", "a\nb\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Harness::Child feed = Feed(dir, c.args);
    Harness::PipeClient reader;
    ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
    std::string want;
    for (const auto& [input, output] : c.pieces) {
      ASSERT_TRUE(Harness::WriteInput(feed, input));
      want += output;
      ASSERT_TRUE(reader.ReadUntil(want));
    }
    Harness::CloseInput(feed);
    EXPECT_TRUE(reader.ReadToEnd());
    EXPECT_EQ(reader.data, want);
    EXPECT_EQ(Harness::WaitExit(feed), 0);
    EXPECT_EQ(Harness::ErrorOutput(feed), "");
  }
}

// Line k goes out no sooner than k/N seconds after the first, however fast the
// input is there; the margin above is wide, for a loaded machine.
TEST(Feedlog, RatePassesAtMostNLinesASecond) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    double seconds;  // at least
  };
  std::string lines21, lines4, lines2001;
  for (int i = 0; i < 21; ++i) lines21 += "2024-05-01 10:00:00 S line " + std::to_string(i) + "\n";
  for (int i = 0; i < 2001; ++i)
    lines2001 += "2024-05-01 10:00:00 S line " + std::to_string(i) + "\n";
  for (int i = 0; i < 4; ++i) lines4 += "2024-05-01 10:00:00 P line " + std::to_string(i) + "\r\n";
  const Case cases[] = {
      {"20 a second", {"--rate", "20"}, lines21, 1.0},
      {"2.5 a second", {"--rate=2.5"}, lines4, 1.2},
      {"a last line without an end takes its tick", {"--rate", "4"}, "one\ntwo\nthree", 0.5},
      {"the default, 2000 a second", {}, lines2001, 1.0},
      {"the last of --full-speed and --rate counts",
       {"--full-speed", "--rate", "20"},
       lines21,
       1.0},
      // At 0.2 lines a second these would take 15 s, beyond the limit below.
      {"the last of --rate and --full-speed counts",
       {"--rate", "0.2", "--full-speed"},
       lines4,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Harness::SpawnOptions options;
    options.input = c.input;
    options.captureErrors = true;
    Clock::time_point start = Clock::now();
    Harness::Child feed = Harness::Spawn("feedlog", c.args, dir, options);
    Harness::PipeClient reader;
    ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
    EXPECT_TRUE(reader.ReadToEnd());
    double seconds = SecondsSince(start);
    EXPECT_GE(seconds, c.seconds);
    EXPECT_LT(seconds, 5 * c.seconds + 5) << "far slower than the rate";
    EXPECT_EQ(reader.data.size(), c.input.size() +
                                      std::count(c.input.begin(), c.input.end(), '\n') -
                                      std::count(c.input.begin(), c.input.end(), '\r'));
    EXPECT_EQ(Harness::WaitExit(feed), 0);
    // Standard error is no terminal, so no progress line is written on it.
    EXPECT_EQ(Harness::ErrorOutput(feed), "");
  }
}

// A pause in the input is not made up later: the lines that come after it
// at once go out on the clock, one a tick, not as a burst for the ticks
// that passed meanwhile.
TEST(Feedlog, ARateMakesUpNoTimeSpentWaitingForInput) {
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.inputPipe = true;
  Harness::Child feed = Harness::Spawn("feedlog", {"--rate", "10"}, dir, options);
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(Harness::WriteInput(feed, "2024-05-01 10:00:00 S before the pause\n"));
  ASSERT_TRUE(reader.ReadUntil("before the pause\r\n"));
  // Twenty ticks with nothing to pass.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string lines;
  for (int i = 0; i < 11; ++i) lines += "2024-05-01 10:00:01 S after " + std::to_string(i) + "\n";
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(Harness::WriteInput(feed, lines));
  ASSERT_TRUE(reader.ReadUntil("after 10\r\n"));
  // Ten ticks of 0.1 s between the first line and the last.
  EXPECT_GE(SecondsSince(start), 0.9);
  Harness::CloseInput(feed);
  EXPECT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(Harness::WaitExit(feed), 0);
}

// A recorded log with LF line ends, replayed at a pace that fast readers keep
// up with, reaches them whole through splitlog, in CR LF lines.
TEST(Feedlog, AReplayAtARateLosesNothingWithFastReaders) {
  Harness::PipeDir dir;
  Harness::SpawnOptions feedOptions;
  feedOptions.inputPipe = true;
  Harness::Child feed = Harness::Spawn("feedlog", {"--rate", "200"}, dir, feedOptions);
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir);
  Harness::PipeClient smtp, pop;
  ASSERT_EQ(smtp.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_EQ(pop.OpenWhenThere("KorvelPOPLog"), NO_ERROR);

  // A reader counts as connected once splitlog's writer has taken it; lines
  // before that are dropped. Probe until both have had one, then read past a
  // last probe that comes after all the others.
  ASSERT_TRUE(WaitUntil([&] {
    Harness::WriteInput(feed, "2024-05-01 09:59:59 S probe\n2024-05-01 09:59:59 P probe\n");
    bool smtpIn = smtp.ReadUntil("probe\r\n", 0.05);
    bool popIn = pop.ReadUntil("probe\r\n", 0.05);
    return smtpIn && popIn;
  }));
  ASSERT_TRUE(Harness::WriteInput(
      feed, "2024-05-01 09:59:59 S last probe\n2024-05-01 09:59:59 P last probe\n"));
  ASSERT_TRUE(smtp.ReadUntil("last probe\r\n"));
  ASSERT_TRUE(pop.ReadUntil("last probe\r\n"));
  smtp.data.clear();
  pop.data.clear();

  // Both pipes are read at once, as two viewers would.
  bool smtpEnded = false, popEnded = false;
  std::thread smtpReader([&] { smtpEnded = smtp.ReadToEnd(); });
  std::thread popReader([&] { popEnded = pop.ReadToEnd(); });
  const std::string log = RecordedLog(600);
  bool written = Harness::WriteInput(feed, log);
  Harness::CloseInput(feed);
  smtpReader.join();
  popReader.join();
  ASSERT_TRUE(written);
  EXPECT_TRUE(smtpEnded && popEnded);
  EXPECT_EQ(smtp.data, LinesTagged(log, "S"));
  EXPECT_EQ(pop.data, LinesTagged(log, "P"));
  EXPECT_EQ(Harness::WaitExit(feed), 0);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_NE(
      Harness::Output(splitlog).find(ConsoleText::OnConsole(LinesTagged(log, "-").substr(0, 120))),
      std::string::npos);
}

// How many lines of `wanted` are not in `got`.
std::size_t LinesMissing(const std::string& got, const std::string& wanted) {
  std::size_t missing = 0;
  for (std::size_t at = 0; at < wanted.size();) {
    std::size_t end = wanted.find('\n', at) + 1;
    missing += got.find(wanted.substr(at, end - at)) == std::string::npos;
    at = end;
  }
  return missing;
}

// The README's live recipe: a log that grows in bursts of 100 SMTP lines
// 1.5 s apart, fed at feedlog's default pace through splitlog, loses no line
// to a reader that keeps up, though each burst reaches feedlog at once.
// promise: feedlog.default-pace
TEST(Feedlog, ItsDefaultPaceLosesNoLineOfABurstThroughSplitlog) {
  struct Case {
    const char* name;
    Source source;
    bool socat;  // or else a socket reader of the tests
  };
  const Case cases[] = {
      {"a pipe, a socket reader", Source::kPipe, false},
      {"tail -F, socat", Source::kTail, true},
  };
  constexpr int kBursts = 3;
  constexpr int kBurstLines = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Input input;
    ASSERT_TRUE(input.Start(dir, c.source));
    Harness::SpawnOptions quiet;
    quiet.captureErrors = true;  // the drop line of the probes
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, quiet);
    Harness::SocketReader reader;
    Harness::Child socat;
    if (c.socat) {
      socat = Harness::Spawn(
          "socat",
          {"-u", "UNIX-CONNECT:" + dir.File("korvelsmtplog") + ",retry=400,interval=0.05", "-"},
          dir, quiet);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return reader.Connect("KorvelSMTPLog"); }));
    }
    auto got = [&](const std::string& text, double seconds) {
      return c.socat ? Harness::WaitForOutput(socat, text, seconds)
                     : reader.ReadUntil(text, seconds);
    };
    std::string& data = c.socat ? socat.output : reader.data;

    // A reader counts as connected once splitlog's writer has taken it.
    ASSERT_TRUE(WaitUntil(
        [&] { return input.Write("2024-05-01 09:59:59 S probe\n") && got("probe\r\n", 0.05); }));
    ASSERT_TRUE(input.Write("2024-05-01 09:59:59 S last probe\n"));
    ASSERT_TRUE(got("last probe\r\n", Harness::kLimit));
    data.clear();

    // The reader reads all the time, as a reader that keeps up does.
    std::string log;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kBurstLines; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "2024-05-01 10:00:%02d S burst %d, line %03d\n", b, b, i);
        log += line;
      }
    }
    const std::string wanted = LinesTagged(log, "S");
    bool gotAll = false;
    std::thread reading([&] { gotAll = got(wanted.substr(wanted.rfind("S burst")), 30); });
    Clock::time_point start = Clock::now();
    const std::size_t burstSize = log.size() / kBursts;
    for (int b = 0; b < kBursts; ++b) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1500 * b));
      if (!input.Write(log.substr(b * burstSize, burstSize))) break;
    }
    reading.join();
    EXPECT_TRUE(gotAll);
    EXPECT_EQ(LinesMissing(data, wanted), 0u);
    EXPECT_TRUE(data == wanted) << "lines repeated or out of order";
    EXPECT_EQ(input.End(), 0);
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  }
}

// A break at any moment of feedlog's start leaves none of its files: each
// start has its signal a little later than the one before, over the whole
// time that making its pipe takes on this machine.
TEST(Feedlog, ABreakAtAnyMomentOfItsStartLeavesNoFile) {
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.inputPipe = true;
  Clock::time_point before = Clock::now();
  Harness::Child timed = Harness::Spawn("feedlog", {}, dir, options);
  Clock::time_point limit = before + std::chrono::seconds(static_cast<int>(Harness::kLimit));
  while (!std::filesystem::exists(dir.File("korveltranslog")) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  const double span = std::max(1.5 * SecondsSince(before), 0.002);
  Harness::Kill(timed, SIGKILL);
  Harness::WaitExit(timed);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    std::filesystem::remove(entry.path());

  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  constexpr int kStarts = 60;
  int leftFiles = 0;
  for (int i = 0; i < kStarts; ++i) {
    int signal = signals[i % 4];
    Harness::Child feed = Harness::Spawn("feedlog", {}, dir, options);
    std::this_thread::sleep_for(std::chrono::duration<double>(span * i / kStarts));
    Harness::Kill(feed, signal);
    int status = Harness::WaitExit(feed);
    // Ctrl+C and Ctrl+\ are the error stop once the handlers are there.
    bool stop = signal == SIGINT || signal == SIGQUIT;
    EXPECT_TRUE(status == Harness::Signalled(signal) || (stop && status == 9))
        << "signal " << signal << ", status " << status;
    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
      files += entry.path().filename().string() + " ";
    if (files.empty()) continue;
    ++leftFiles;
    ADD_FAILURE() << "signal " << signal << " after " << span * i / kStarts * 1e6 << " us left "
                  << files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
      std::filesystem::remove(entry.path());
  }
  std::printf("%d of %d starts broken over %.0f us left files\n", leftFiles, kStarts, span * 1e6);
}

// A name written as a path, as the messages write pipes, is the whole path,
// in any case; "--" lets a name begin with "-".
TEST(Feedlog, ServesThePipeItsNameOrPathGives) {
  struct Case {
    std::vector<std::string> args;
    std::string pipe;
  };
  const Case cases[] = {
      {{"\\PIPE\\KorvelPOPLog"}, "KorvelPOPLog"},
      {{"\\pipe\\korvelsmtplog"}, "KorvelSMTPLog"},
      {{"--raw", "\\Pipe\\KorvelTransLog"}, "KorvelTransLog"},
      {{"--", "-dash"}, "-dash"},
      {{"--rate", "500", "--", "--raw"}, "--raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Harness::PipeDir dir;
    Harness::SpawnOptions options;
    options.input = "2024-05-01 10:00:00 P +OK\r\n";
    options.captureErrors = true;
    Harness::Child feed = Harness::Spawn("feedlog", c.args, dir, options);
    Harness::PipeClient reader;
    ASSERT_EQ(reader.OpenWhenThere(c.pipe), NO_ERROR);
    EXPECT_TRUE(reader.ReadToEnd());
    EXPECT_EQ(reader.data, "2024-05-01 10:00:00 P +OK\r\n");
    EXPECT_EQ(Harness::WaitExit(feed), 0);
    EXPECT_EQ(Harness::ErrorOutput(feed), "");
    EXPECT_TRUE(IsEmpty(dir.path));
  }
}

TEST(Feedlog, ACommandLineItCannotReadIsStatusTwoAndNoPipe) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const Case cases[] = {
      {{"--rate"}, "--rate wants a number of lines a second"},
      {{"--rate", "0"}, "--rate takes a number of lines a second, 0.001 or more, not '0'"},
      {{"--rate", "0.0009"},
       "--rate takes a number of lines a second, 0.001 or more, not '0.0009'"},
      {{"--rate", "-5"}, "--rate takes a number of lines a second, 0.001 or more, not '-5'"},
      {{"--rate", "1e3"}, "--rate takes a number of lines a second, 0.001 or more, not '1e3'"},
      {{"--rate", "."}, "--rate takes a number of lines a second, 0.001 or more, not '.'"},
      {{"--rate="}, "--rate takes a number of lines a second, 0.001 or more, not ''"},
      {{"--rate", "inf"}, "--rate takes a number of lines a second, 0.001 or more, not 'inf'"},
      {{"--fast"}, "unknown option '--fast'"},
      {{"--full-speed=yes"}, "'--full-speed' takes no value"},
      {{"-r"}, "unknown option '-r'"},
      {{"--raw=1"}, "'--raw' takes no value"},
      {{"--raw", "--bogus", "KorvelSMTPLog"}, "unknown option '--bogus'"},
      {{"KorvelSMTPLog", "--raw"},
       "'--raw' after the pipe name: options come before it, and one name"},
      {{"KorvelSMTPLog", "KorvelPOPLog"},
       "'KorvelPOPLog' after the pipe name: options come before it, and one name"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child feed = Feed(dir, c.args);
    EXPECT_EQ(Harness::WaitExit(feed), 2) << c.what;
    EXPECT_EQ(Harness::Output(feed), "") << c.what;
    EXPECT_EQ(Harness::ErrorOutput(feed),
              "feedlog: " + c.what +
                  "\nUsage: feedlog [--raw] [--rate N | --full-speed] [PIPE-NAME]\n"
                  "Try 'feedlog --help' for more information.\n");
    EXPECT_TRUE(IsEmpty(dir.path)) << c.what;
  }
}

// Whether `text` is `pattern`, where each '#' of the pattern stands for one
// or more digits.
bool Fits(const std::string& text, const std::string& pattern) {
  std::size_t at = 0;
  for (char p : pattern) {
    if (p != '#') {
      if (at >= text.size() || text[at] != p) return false;
      ++at;
      continue;
    }
    std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return false;
  }
  return at == text.size();
}

// The texts the progress line showed on a terminal, in order: the terminal's
// bytes cut at each CR and LF, without the blanks that cover a longer text
// before.
std::vector<std::string> ProgressTexts(const std::string& bytes) {
  std::vector<std::string> texts;
  std::string text;
  for (char c : bytes + "\n") {
    if (c != '\r' && c != '\n') {
      text += c;
      continue;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) texts.push_back(text);
    text.clear();
  }
  return texts;
}

// feedlog on a terminal, its standard input given by the shell.
struct FeedOnTerminal {
  Harness::PipeDir dir;
  Harness::Terminal terminal;
  std::string file = dir.File("input.log");
  bool Start(const std::string& input, const std::string& command) {
    std::ofstream(file) << input;
    return terminal.Open(25, 80) &&
           terminal.Start("/bin/sh", {"-c", command, Harness::FindProgram("feedlog"), file}, dir);
  }
};

TEST(Feedlog, ShowsItsProgressOnATerminal) {
  struct Case {
    const char* name;
    std::string command;  // for sh -c, with the program as $0 and the input file as $1
    bool timeLeft;
  };
  const Case cases[] = {
      {"a regular file", "exec \"$0\" --rate 20 < \"$1\"", true},
      {"a pipe", "cat \"$1\" | exec \"$0\" --rate 20", false},
  };
  const char waiting[] = "feedlog: 0 lines fed, waiting for a reader";
  const char* const feeding[] = {"feedlog: 1 line fed", "feedlog: # lines fed",
                                 "feedlog: # lines fed, #.# lines a second"};
  const char withTimeLeft[] = "feedlog: # lines fed, #.# lines a second, #:# left";
  const char end[] = "feedlog: 40 lines fed in 0:0#, #.# lines a second";
  std::string log;
  for (int i = 0; i < 40; ++i) log += "2024-05-01 10:00:00 S line " + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedOnTerminal feed;
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(feed.Start(log, c.command));
    ASSERT_TRUE(feed.terminal.WaitFor("waiting for a reader"));
    Harness::PipeClient reader;
    ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
    EXPECT_TRUE(reader.ReadToEnd());
    EXPECT_EQ(reader.data, LinesTagged(log, ""));
    EXPECT_EQ(feed.terminal.WaitExit(), 0);
    const double seconds = SecondsSince(start);

    // The line ends once, at the end; before that it is rewritten in place.
    const std::string& bytes = feed.terminal.bytes;
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << bytes;
    EXPECT_EQ(bytes.find('\x1b'), std::string::npos) << bytes;
    std::vector<std::string> texts = ProgressTexts(bytes);
    ASSERT_GE(texts.size(), 3u) << bytes;
    EXPECT_EQ(texts.front(), waiting);
    EXPECT_TRUE(Fits(texts.back(), end)) << texts.back();
    bool timeLeftShown = false;
    for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
      bool left = Fits(texts[i], withTimeLeft);
      bool fits = left;
      for (const char* form : feeding) fits = fits || Fits(texts[i], form);
      EXPECT_TRUE(fits) << texts[i];
      timeLeftShown = timeLeftShown || left;
    }
    EXPECT_EQ(timeLeftShown, c.timeLeft) << bytes;
    // At most four rewrites a second, besides the first and the last texts;
    // a line a rewrite would be some forty.
    EXPECT_LE(static_cast<double>(texts.size()), 4 * seconds + 4) << bytes;
  }
}

// A break stops feedlog in the error stop, as ever; its report starts a line
// of its own rather than running on after the progress line.
TEST(Feedlog, ABreakEndsTheProgressLineBeforeTheReport) {
  FeedOnTerminal feed;
  ASSERT_TRUE(feed.Start("one\ntwo\nthree\n", "exec \"$0\" --rate 0.5 < \"$1\""));
  ASSERT_TRUE(feed.terminal.WaitFor("waiting for a reader"));
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(reader.ReadUntil("one\r\n"));
  ASSERT_TRUE(feed.terminal.WaitFor("feedlog: 1 line fed"));
  feed.terminal.Type("\x03");
  EXPECT_EQ(feed.terminal.WaitExit(), 9);
  const std::string& bytes = feed.terminal.bytes;
  std::size_t report = bytes.find("Program stopped: error 21 (user break)");
  ASSERT_NE(report, std::string::npos) << bytes;
  ASSERT_GT(report, 0u);
  EXPECT_EQ(bytes[report - 1], '\n') << bytes;
}

// On a terminal the answer to SIGUSR1 comes on a line of its own below the
// progress line, which stays as it was shown, and the progress goes on.
TEST(Feedlog, ItsStatusKeepsTheProgressLineOnATerminal) {
  FeedOnTerminal feed;
  ASSERT_TRUE(feed.Start("one\ntwo\n", "exec \"$0\" --rate 0.5 < \"$1\""));
  ASSERT_TRUE(feed.terminal.WaitFor("waiting for a reader"));
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(reader.ReadUntil("one\r\n"));
  ASSERT_TRUE(feed.terminal.WaitFor("feedlog: 1 line fed"));
  feed.terminal.Kill(SIGUSR1);
  ASSERT_TRUE(feed.terminal.WaitFor(" served\r\n"));
  EXPECT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(reader.data, "one\r\ntwo\r\n");
  EXPECT_EQ(feed.terminal.WaitExit(), 0);
  const std::string& bytes = feed.terminal.bytes;
  std::size_t status = bytes.find("feedlog: 1 line fed, 1 reader served\r\n");
  ASSERT_NE(status, std::string::npos) << bytes;
  // Before it the progress line as it was, its blanks over a longer text
  // before, and its end.
  std::string before = bytes.substr(0, status);
  ASSERT_TRUE(before.ends_with("\r\n")) << bytes;
  before.resize(before.size() - 2);
  while (before.ends_with(" ")) before.pop_back();
  EXPECT_TRUE(before.ends_with("\rfeedlog: 1 line fed")) << bytes;
  EXPECT_NE(bytes.find("feedlog: 2 lines fed in ", status), std::string::npos) << bytes;
}

}  // namespace
