// splitlog --readers N: each output pipe takes up to N readers at once, each
// with its own queue, so that one that stops reading loses only its own
// lines. The real program in a private pipe directory, its transaction log
// served and its pipes read by this process and by real viewers.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::OnConsole;
using SplitlogReaders::Occurrences;

std::string Numbered(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S line %05d\r\n", n);
  return text;
}

std::string NumberedRange(int from, int to) {
  std::string lines;
  for (int n = from; n <= to; ++n) lines += Numbered(n);
  return lines;
}

const std::string kProbe = "2024-05-01 09:59:59 S probe\r\n";
const std::string kLastProbe = "2024-05-01 09:59:59 S last probe\r\n";

// A reader's look for a text with a short limit, whatever kind it is.
using Look = std::function<bool(const std::string&)>;
Look Looking(Harness::PipeClient& reader) {
  return [&reader](const std::string& text) { return reader.ReadUntil(text, 0.02); };
}
Look Looking(Harness::SocketReader& reader) {
  return [&reader](const std::string& text) { return reader.ReadUntil(text, 0.02); };
}

// Probes go to the SMTP pipe until each reader has seen one, so that each
// has been taken by an instance's writer; then a last probe that all of them
// read. Each reader's data is then cleared by `clear`. False when one never
// got in.
bool BringIn(Harness::PipeServer& server, const std::vector<Look>& looks) {
  std::vector<bool> in(looks.size(), false);
  bool all = WaitUntil([&] {
    server.Write(kProbe);
    bool every = true;
    for (std::size_t i = 0; i < looks.size(); ++i) {
      if (!in[i]) in[i] = looks[i](kProbe);
      every = every && in[i];
    }
    return every;
  });
  if (!all) return false;
  server.Write(kLastProbe);
  for (const Look& look : looks) {
    if (!WaitUntil([&] { return look(kLastProbe); })) return false;
  }
  return true;
}

// What each reader of a pipe lost, as the drop line tells it, in its order.
std::vector<int> ReadersLost(const std::string& dropLine, const std::string& pipe) {
  std::vector<int> lost;
  std::size_t at = dropLine.find(pipe + " ");
  if (at == std::string::npos) return lost;
  std::size_t open = dropLine.find('[', at);
  std::size_t next = dropLine.find("; ", at);
  if (open == std::string::npos || (next != std::string::npos && open > next)) return lost;
  std::string part = dropLine.substr(open, dropLine.find(']', open) - open);
  // A reader that lost lines is named: here always one of this process.
  std::regex entry("reader ([0-9]+)( \\([^)]*\\))?: ([0-9]+) lost");
  for (std::sregex_iterator i(part.begin(), part.end(), entry), end; i != end; ++i) {
    EXPECT_EQ(std::stoi((*i)[1]), static_cast<int>(lost.size()) + 1) << part;
    lost.push_back(std::stoi((*i)[3]));
    EXPECT_EQ((*i)[2].str(), lost.back() > 0 ? " " + SplitlogReaders::ThisProcessAsReader() : "")
        << part;
  }
  return lost;
}

// Numbered lines `from` to `to` in pieces of 20, each only once `readers`
// have had the piece before: a pace that a reader keeps up with, while one
// that does not read falls behind by all of them.
bool FeedAtTheReadersPace(Harness::PipeServer& server,
                          const std::vector<Harness::PipeClient*>& readers, int from, int to) {
  for (int n = from; n <= to; n += 20) {
    int last = std::min(n + 19, to);
    if (server.Write(NumberedRange(n, last)) != NO_ERROR) return false;
    for (Harness::PipeClient* reader : readers) {
      if (!reader->ReadUntil(Numbered(last))) return false;
    }
  }
  return true;
}

// The lines of `data` but the probes.
std::string WithoutProbes(const std::string& data) {
  std::string lines;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find("\r\n", at);
    end = end == std::string::npos ? data.size() : end + 2;
    std::string line = data.substr(at, end - at);
    if (line.find("probe") == std::string::npos) lines += line;
    at = end;
  }
  return lines;
}

// The whole numbered lines in `data`.
int WholeLines(const std::string& data) { return static_cast<int>(Occurrences(data, "\r\n")); }

// One reader stops reading while another keeps up: the one that keeps up
// gets every line, whole and in order, and the stopped one's losses are
// counted exactly, for it alone.
// promise: readme.pipes-never-hold-back
TEST(SplitlogReaders, AStoppedReaderLosesOnlyItsOwnLinesAndTheyAreCounted) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--readers", "2"}));
  Harness::PipeClient fast;
  Harness::SocketReader stopped;
  ASSERT_EQ(fast.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(stopped.Connect("KorvelSMTPLog"));
  ASSERT_TRUE(BringIn(server, {Looking(fast), Looking(stopped)}));
  fast.data.clear();
  stopped.data.clear();

  constexpr int kLines = 400;
  ASSERT_TRUE(FeedAtTheReadersPace(server, {&fast}, 1, kLines));
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  ASSERT_TRUE(fast.ReadToEnd());
  EXPECT_EQ(fast.data, NumberedRange(1, kLines));

  // What the kernel still holds for the stopped reader is its: whole lines
  // in order, with gaps where its queue was full. The rest it lost, a line
  // cut off in the write it held back among them.
  stopped.ReadUntil("never comes");
  int got = WholeLines(stopped.data);
  int previous = 0;
  for (int i = 0; i < got; ++i) {
    std::string line = stopped.data.substr(i * Numbered(0).size(), Numbered(0).size());
    int n = std::stoi(line.substr(27, 5));
    EXPECT_EQ(line, Numbered(n));
    EXPECT_GT(n, previous);
    previous = n;
  }
  EXPECT_LT(got, kLines);
  std::vector<int> lost = ReadersLost(Harness::ErrorOutput(splitlog), "SMTP");
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, (std::vector<int>{0, kLines - got})) << Harness::ErrorOutput(splitlog);
}

// A reader leaves and another joins its instance while the other reader
// stays: the one that stays misses nothing, and the newcomer starts with the
// next line, not with what the one before it left in the queue.
TEST(SplitlogReaders, AReaderThatJoinsStartsWithTheNextLineWhileTheOtherMissesNothing) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--readers", "2"}));
  Harness::PipeClient staying;
  Harness::SocketReader leaving;
  ASSERT_EQ(staying.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(leaving.Connect("KorvelSMTPLog"));
  ASSERT_TRUE(BringIn(server, {Looking(staying), Looking(leaving)}));
  staying.data.clear();

  // The leaving reader reads nothing more, so its queue fills; then it goes.
  const std::string before = NumberedRange(1, 100);
  ASSERT_TRUE(FeedAtTheReadersPace(server, {&staying}, 1, 100));
  leaving.Close();

  Harness::PipeClient joining;
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(kProbe);
    if (joining.open) return joining.ReadUntil(kProbe, 0.02);
    joining.Open("KorvelSMTPLog");
    return false;
  }));
  server.Write(kLastProbe);
  ASSERT_TRUE(joining.ReadUntil(kLastProbe));
  EXPECT_EQ(joining.data.find("line"), std::string::npos) << "lines left by the reader before";
  joining.data.clear();

  const std::string after = NumberedRange(101, 150);
  ASSERT_TRUE(FeedAtTheReadersPace(server, {&staying, &joining}, 101, 150));
  EXPECT_EQ(joining.data, after);
  // Every line reached the reader that stayed, in order, probes among them.
  std::string lines;
  for (std::size_t at = 0; at < staying.data.size();) {
    std::size_t end = staying.data.find("\r\n", at) + 2;
    std::string line = staying.data.substr(at, end - at);
    if (line.find("probe") == std::string::npos) lines += line;
    at = end;
  }
  EXPECT_EQ(lines, before + after);

  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  std::vector<int> lost = ReadersLost(Harness::ErrorOutput(splitlog), "SMTP");
  ASSERT_EQ(lost.size(), 2u) << Harness::ErrorOutput(splitlog);
  EXPECT_TRUE(lost[0] == 0 || lost[1] == 0) << Harness::ErrorOutput(splitlog);
}

// How many threads of process `pid` wait in a ppoll, as the kernel tells:
// splitlog's writers while they wait for a reader, and no other thread.
int WaitingInPpoll(pid_t pid) {
  int waiting = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "syscall");
    long call = -1;
    if (file >> call && call == SYS_ppoll) ++waiting;
  }
  return waiting;
}

// Puts each thread of process `pid` on a processor of its own, as far as
// this process may use them, so that two writers woken at once run at once.
void SpreadThreads(pid_t pid) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  std::size_t next = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[next++ % cpus.size()], &one);
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof one,
                      &one);
  }
}

// Whether every thread of process `pid` is stopped (SIGSTOP).
bool AllStopped(pid_t pid) {
  std::error_code error;
  int threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

// A reader that opens just after another has been taken finds the other
// place's writer waiting for it: it is taken at once, gets the lines from
// the first routed within a tenth of a second of its open (half a writer's
// pause after a failed connect), and loses none after that. The first
// reader comes while splitlog is stopped, so that both writers of the pipe
// find it there when splitlog goes on, and one finds it taken by the other;
// whether that one looks before the other has taken it is still the
// scheduler's choice, so ten splitlogs are read so.
TEST(SplitlogReaders, AReaderThatOpensJustAfterAnotherIsTakenAtOnce) {
  constexpr int kRounds = 10;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("splitlog " + std::to_string(round));
    Harness::PipeDir dir;
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--readers", "2"}));
    // Each pipe's two writers.
    ASSERT_TRUE(WaitUntil([&] { return WaitingInPpoll(splitlog.pid) == 4; }))
        << "the writers did not all wait for a reader";
    SpreadThreads(splitlog.pid);
    // The first reader comes while splitlog is stopped, so that both writers
    // find it there at once when it goes on.
    Harness::Kill(splitlog, SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return AllStopped(splitlog.pid); }));
    Harness::PipeClient first;
    ASSERT_EQ(first.Open("KorvelSMTPLog"), NO_ERROR);
    Harness::Kill(splitlog, SIGCONT);
    ASSERT_TRUE(BringIn(server, {Looking(first)}));
    first.data.clear();
    Harness::PipeClient second;
    ASSERT_EQ(second.Open("KorvelSMTPLog"), NO_ERROR);
    auto opened = std::chrono::steady_clock::now();

    // A line about every millisecond, each routed before the next, until
    // the second reader has one.
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    ASSERT_TRUE(WaitUntil([&] {
      int n = static_cast<int>(sentAt.size()) + 1;
      sentAt.push_back(std::chrono::steady_clock::now());
      return server.Write(Numbered(n)) == NO_ERROR && first.ReadUntil(Numbered(n)) &&
             second.ReadUntil("\r\n", 0.001);
    })) << "the second reader got no line";
    const int sent = static_cast<int>(sentAt.size());
    ASSERT_TRUE(second.ReadUntil(Numbered(sent)));
    ASSERT_TRUE(FeedAtTheReadersPace(server, {&first, &second}, sent + 1, sent + 20));
    // The last probe may come too: its offer to this place can follow the
    // open, though the other reader had it before.
    const std::string lines = WithoutProbes(second.data);
    ASSERT_EQ(lines.compare(0, 27, Numbered(0), 0, 27), 0) << second.data;
    const int firstGot = std::stoi(lines.substr(27, 5));
    EXPECT_EQ(lines, NumberedRange(firstGot, sent + 20));
    long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        sentAt[static_cast<std::size_t>(firstGot - 1)] - opened)
                                        .count());
    EXPECT_LT(waited, 100) << "its first line was line " << firstGot << ", routed " << waited
                           << " ms after its open";
    if (HasFailure()) break;
    // The others are killed as they go: a program under ThreadSanitizer
    // waits a second at its end.
    if (round == kRounds) {
      server.Close();
      EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    }
  }
}

// N+1 viewers come at once: N get in, the last is told the pipe is busy and
// waits as viewlog waits, and gets in as soon as one of the N leaves.
TEST(SplitlogReaders, OfNPlusOneViewersTheLastWaitsUntilOneLeaves) {
  constexpr int kReaders = 3;
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir,
                                                {"--readers=" + std::to_string(kReaders)}));
  std::vector<Harness::Child> viewers;
  for (int i = 0; i <= kReaders; ++i) viewers.push_back(Harness::Spawn("viewlog", {}, dir));

  auto showing = [&](const std::string& text) {
    std::vector<int> which;
    for (int i = 0; i <= kReaders; ++i) {
      if (Harness::WaitForOutput(viewers[i], OnConsole(text), 0.01)) which.push_back(i);
    }
    return which;
  };
  std::vector<int> in;
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(kProbe);
    in = showing(kProbe);
    return static_cast<int>(in.size()) >= kReaders;
  }));
  ASSERT_EQ(static_cast<int>(in.size()), kReaders);
  int waiting = 0;
  while (std::find(in.begin(), in.end(), waiting) != in.end()) ++waiting;

  // The one left out waits: it is told so after 16 tries, and gets no line.
  ASSERT_TRUE(Harness::WaitForOutput(viewers[waiting], ConsoleText::kWaiting));
  const std::string line = "2024-05-01 10:00:00 S for the three\r\n";
  ASSERT_EQ(server.Write(line), NO_ERROR);
  for (int i : in) EXPECT_TRUE(Harness::WaitForOutput(viewers[i], OnConsole(line))) << i;
  EXPECT_EQ(Harness::Output(viewers[waiting]).find("S "), std::string::npos);

  // One leaves: the one that waited gets in and has the next lines.
  Harness::Break(viewers[in[0]]);
  EXPECT_EQ(Harness::WaitExit(viewers[in[0]]), 0);
  const std::string late = "2024-05-01 10:00:00 S for the late one\r\n";
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(late);
    return Harness::WaitForOutput(viewers[waiting], OnConsole(late), 0.02);
  }));
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  for (int i = 0; i <= kReaders; ++i) {
    if (i != in[0]) {
      EXPECT_EQ(Harness::WaitExit(viewers[i]), 0) << i;
    }
  }
}

// The names of the threads of process `pid`, as top -H and ps -L show
// them; the main thread's first.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::string task = "/proc/" + std::to_string(pid) + "/task/";
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(task)) {
    std::string name;
    if (FILE* file = std::fopen((entry.path() / "comm").c_str(), "r")) {
      for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file))
        name += static_cast<char>(c);
      std::fclose(file);
    }
    if (entry.path().filename() == std::to_string(pid)) {
      names.insert(names.begin(), name);
    } else {
      names.push_back(name);
    }
  }
  return names;
}

// Each writer's thread is named after its task, so that the system's tools
// tell them apart; the main thread keeps the program's name.
TEST(SplitlogReaders, EachWritersThreadIsNamedAfterItsTask) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> writers;
  };
  const Case cases[] = {
      {{}, {"PipePWriter", "PipeSWriter"}},
      {{"--readers", "2"}, {"PipePWriter-1", "PipePWriter-2", "PipeSWriter-1", "PipeSWriter-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "one reader" : c.args.back() + " readers");
    Harness::PipeDir dir;
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, c.args));
    // A new thread has its creator's name until it names itself.
    std::vector<std::string> names;
    std::vector<std::string> writers;
    WaitUntil([&] {
      names = ThreadNames(splitlog.pid);
      writers.clear();
      for (const std::string& name : names)
        if (name.rfind("Pipe", 0) == 0) writers.push_back(name);
      std::sort(writers.begin(), writers.end());
      return writers == c.writers;
    });
    EXPECT_EQ(writers, c.writers);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "splitlog");
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  }
}

// The option's bounds: a wrong count ends splitlog at once, with status 2,
// what is wrong and the usage line on standard error, before it makes any
// pipe.
// promise: splitlog.readers-range
TEST(SplitlogReaders, ACountOutsideOneToSixteenIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const Case cases[] = {
      {{"--readers", "0"}, "--readers takes a number from 1 to 16, not '0'"},
      {{"--readers", "17"}, "--readers takes a number from 1 to 16, not '17'"},
      {{"--readers=x"}, "--readers takes a number from 1 to 16, not 'x'"},
      {{"--readers=-1"}, "--readers takes a number from 1 to 16, not '-1'"},
      {{"--readers"}, "--readers wants a number of readers from 1 to 16"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) SplitlogReaders::ExpectRefused(dir, c.args, c.what);
}

}  // namespace
