// The programs with the journal's stream as their console: a pipe or a
// socket that stands in for it, their standard output and standard error
// on it as systemd connects them, and JOURNAL_STREAM naming it. Every line
// there begins with its priority; with JOURNAL_STREAM naming another file,
// or none, the bytes are those of a plain pipe. (tests/journald_test.sh
// runs a private journald.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::OnConsole;

enum class Kind { kPipe, kSocket };

// What JOURNAL_STREAM says in a run.
enum class Naming { kThisStream, kAnotherFile, kNothing };

// The stand-in: the test reads one end, the program writes the other as
// its standard output and standard error.
struct StandIn {
  explicit StandIn(Kind kind) {
    int ends[2] = {-1, -1};
    int made = kind == Kind::kPipe ? pipe2(ends, O_CLOEXEC)
                                   : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    EXPECT_EQ(made, 0) << std::strerror(errno);
    reading = ends[0];
    writing = ends[1];
  }
  ~StandIn() {
    if (reading >= 0) close(reading);
    if (writing >= 0) close(writing);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // JOURNAL_STREAM as systemd sets it, for this stream or another file.
  std::string Variable(Naming naming) const {
    struct stat status {};
    if (naming == Naming::kNothing) return "JOURNAL_STREAM";
    if (naming == Naming::kAnotherFile) stat("/dev/null", &status);
    if (naming == Naming::kThisStream) fstat(writing, &status);
    return "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }

  // The program on the stream; this end of it is closed once the program
  // has it, so that the stream ends with the program.
  Harness::Child Start(const std::string& program, const std::vector<std::string>& args,
                       const Harness::PipeDir& dir, Naming naming) {
    Harness::SpawnOptions options;
    options.outputFd = writing;
    options.errorFd = writing;
    options.env = env;
    options.env.push_back(Variable(naming));
    Harness::Child child = Harness::Spawn(program, args, dir, options);
    close(writing);
    writing = -1;
    return child;
  }

  // Reads until `data` holds `text`; false when the limit runs out or the
  // stream ends first.
  bool ReadUntil(const std::string& text, double seconds = Harness::kLimit) {
    auto limit = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (data.find(text) == std::string::npos) {
      if (ended || std::chrono::steady_clock::now() > limit) return false;
      pollfd ready{reading, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(reading, buffer, sizeof buffer);
      if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) ended = true;
    }
    return true;
  }
  // Everything until the stream ends.
  std::string All() {
    ReadUntil(std::string(1, '\0') + "the end");
    return data;
  }

  std::vector<std::string> env;  // for the program, besides JOURNAL_STREAM
  int reading = -1;
  int writing = -1;
  bool ended = false;
  std::string data;
};

// The bytes without the prefix at each line start, and the priorities in
// turn; a line without one fails the test.
std::string Unprefixed(const std::string& journal, std::string& priorities) {
  std::string plain;
  bool lineStart = true;
  for (std::size_t at = 0; at < journal.size(); ++at) {
    if (lineStart) {
      bool prefixed = journal.size() - at >= 3 && journal[at] == '<' && journal[at + 2] == '>';
      EXPECT_TRUE(prefixed) << "no prefix at " << at << " of\n" << journal;
      if (prefixed) {
        priorities += journal[at + 1];
        at += 3;
        if (at == journal.size()) break;
      }
    }
    plain += journal[at];
    lineStart = journal[at] == '\n' || journal[at] == '\0';
  }
  return plain;
}

const std::string kTooLong(300, 'x');

// What each program writes where it ends at once: on the journal's stream,
// exactly the bytes of a plain pipe, each line with its priority.
TEST(Journal, EachLineOfAProgramThatEndsAtOnceHasItsPriority) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string priorities;  // of each line in turn, the last one for the rest
  };
  const Case cases[] = {
      {"splitlog", {"--bogus"}, 2, "333"}, {"viewlog", {"--follow", "--follow=1"}, 2, "333"},
      {"drainlog", {"-x"}, 2, "333"},      {"feedlog", {"--rate"}, 2, "333"},
      {"splitlog", {"--help"}, 0, "6"},    {"feedlog", {"--version"}, 0, "6"},
      {"viewlog", {kTooLong}, 1, "6336"},  {"drainlog", {kTooLong}, 1, "3"},
      {"feedlog", {kTooLong}, 1, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0].substr(0, 12));
    Harness::PipeDir dir;
    std::string plain[2];
    for (Naming naming : {Naming::kNothing, Naming::kAnotherFile}) {
      StandIn stream(Kind::kPipe);
      Harness::Child child = stream.Start(c.program, c.args, dir, naming);
      EXPECT_EQ(Harness::WaitExit(child), c.status);
      plain[naming == Naming::kNothing ? 0 : 1] = stream.All();
    }
    EXPECT_EQ(plain[1], plain[0]) << "JOURNAL_STREAM naming another file";
    StandIn stream(Kind::kPipe);
    Harness::Child child = stream.Start(c.program, c.args, dir, Naming::kThisStream);
    EXPECT_EQ(Harness::WaitExit(child), c.status);
    std::string priorities;
    EXPECT_EQ(Unprefixed(stream.All(), priorities), plain[0]);
    std::string want = c.priorities;
    want.resize(priorities.size(), c.priorities.back());
    EXPECT_EQ(priorities, want);
  }
}

// viewlog's copy: each line of the pipe is info, splitlog's marker a
// warning, a line in pieces has one prefix, and a line that begins with a
// priority of its own keeps it as text.
TEST(Journal, ViewlogGivesEachLineOfThePipeItsPriority) {
  const std::string line = "2024-05-01 10:00:00 S 250 OK\r\n";
  for (Kind kind : {Kind::kPipe, Kind::kSocket}) {
    for (Naming naming : {Naming::kThisStream, Naming::kAnotherFile}) {
      bool journal = naming == Naming::kThisStream;
      SCOPED_TRACE(std::string(kind == Kind::kPipe ? "a pipe" : "a socket") +
                   (journal ? ", the journal's" : ", another file named"));
      auto prefixed = [journal](char priority, const std::string& text) {
        return journal ? std::string("<") + priority + ">" + text : text;
      };
      Harness::PipeDir dir;
      Harness::PipeServer server;
      ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
      StandIn stream(kind);
      Harness::Child viewlog = stream.Start("viewlog", {}, dir, naming);
      ASSERT_TRUE(server.WaitForClient());
      ASSERT_EQ(server.Write(line), NO_ERROR);
      ASSERT_TRUE(stream.ReadUntil(prefixed('6', OnConsole(line))));
      ASSERT_EQ(server.Write("2024-05-01 10:00:01 S in pie"), NO_ERROR);
      ASSERT_TRUE(stream.ReadUntil(prefixed('6', "2024-05-01 10:00:01 S in pie")));
      ASSERT_EQ(server.Write("ces\r\n*** 12 LI"), NO_ERROR);
      ASSERT_EQ(server.Write("NES LOST HERE ***\r\n<3>chosen\r\n"), NO_ERROR);
      server.Close();
      EXPECT_EQ(Harness::WaitExit(viewlog), 0);
      EXPECT_EQ(stream.All(), prefixed('6', ConsoleText::GettingData("KorvelSMTPLog")) +
                                  prefixed('6', OnConsole(line)) +
                                  prefixed('6', OnConsole("2024-05-01 10:00:01 S in pieces\r\n")) +
                                  prefixed('4', OnConsole("*** 12 LINES LOST HERE ***\r\n")) +
                                  prefixed('6', OnConsole("<3>chosen\r\n")) +
                                  prefixed('6', ConsoleText::kEndOfData) +
                                  prefixed('6', ConsoleText::kFinished));
    }
  }
}

// Asks splitlog for its counts until the stream holds `text`. ThreadSanitizer
// may hold the signal back, so there it is sent again each second, to the
// writer tasks as well.
bool AskForCountsOnStream(Harness::Child& splitlog, StandIn& stream, const std::string& text) {
  Harness::Kill(splitlog, SIGUSR1);
  for (int asked = 0; asked < int(Harness::kLimit); ++asked) {
    if (stream.ReadUntil(text, 1)) return true;
    if (!kThreadSanitizer) continue;
    Harness::Kill(splitlog, SIGUSR1);
    SplitlogReaders::SignalOtherThreads(splitlog.pid, SIGUSR1);
  }
  return false;
}

std::string Numbered(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S burst %05d\r\n", n);
  return text;
}

// splitlog's own lines are info, a log line for the console that begins
// with a priority keeps it as text, and the drop line is a warning once it
// counts a loss, on asking and at the end. A stats pipe that another
// serves is an error.
TEST(Journal, SplitlogsDropLineIsAWarningOnceItCountsALoss) {
  Harness::PipeDir dir;
  Harness::PipeServer other;
  ASSERT_EQ(other.Create("KorvelStats"), NO_ERROR);
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  StandIn stream(Kind::kSocket);
  Harness::Child splitlog =
      stream.Start("splitlog", {"--mark-drops", "--stats"}, dir, Naming::kThisStream);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_TRUE(stream.ReadUntil("<6>" + ConsoleText::kOpened));
  const std::string chosen = "<3>a line of the console's\r\n";
  ASSERT_EQ(server.Write(chosen), NO_ERROR);
  ASSERT_TRUE(stream.ReadUntil("<6>" + OnConsole(chosen)));
  using SplitlogReaders::PipeCounts;
  ASSERT_TRUE(
      AskForCountsOnStream(splitlog, stream,
                           "<6>" + SplitlogReaders::DropLine(PipeCounts("SMTP", 0, 0, 0, 0),
                                                             PipeCounts("POP", 0, 0, 0, 0))));

  // A reader that takes the pipe and then reads nothing of a burst.
  Harness::SocketReader reader;
  ASSERT_TRUE(reader.Connect("KorvelSMTPLog"));
  int probes = 0;
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(Numbered(++probes));
    return reader.ReadUntil("burst", 0.02);
  }));
  std::string burst;
  for (int n = 1; n <= 300; ++n) burst += Numbered(probes + n);
  const std::string routed = "2024-05-01 10:00:01 - the burst is routed\r\n";
  ASSERT_EQ(server.Write(burst + routed), NO_ERROR);
  ASSERT_TRUE(stream.ReadUntil("<6>" + OnConsole(routed)));
  ASSERT_TRUE(AskForCountsOnStream(splitlog, stream,
                                   " queue full, 0 write failed), reader " +
                                       SplitlogReaders::ThisProcessAsReader() +
                                       "; POP 0 lines, 0 dropped\n"));
  reader.Close();
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);

  // Every line is info but the drop lines that count the loss, on asking
  // and at the end (more of them when a request was sent again), and the
  // stats pipe's failure.
  std::string priorities;
  std::string plain = Unprefixed(stream.All(), priorities);
  std::string noStats = Harness::SystemText(ERROR_PIPE_BUSY);
  noStats = "*** NO STATS PIPE: " + noStats.substr(0, noStats.size() - 2) + " ***\r\n";
  EXPECT_EQ(plain.compare(0, noStats.size(), noStats), 0) << plain;
  std::string want;
  int losses = 0;
  for (std::size_t at = 0; at < plain.size(); at = plain.find('\n', at) + 1) {
    std::string line = plain.substr(at, plain.find('\n', at) - at);
    bool loss = false;
    for (std::size_t cause = line.find(" dropped ("); cause != std::string::npos;
         cause = line.find(" dropped (", cause + 1)) {
      unsigned queueFull = 0, writeFailed = 0;
      std::sscanf(line.c_str() + cause, " dropped (%*u no reader, %u queue full, %u write failed)",
                  &queueFull, &writeFailed);
      loss = loss || queueFull + writeFailed > 0;
    }
    losses += loss;
    want += at == 0 ? '3' : loss ? '4' : '6';
  }
  EXPECT_GE(losses, 2) << plain;
  EXPECT_EQ(priorities, want) << plain;
}

// The error stop's report is an error (drainlog has no break handler), on
// a line of its own when it comes in the middle of one, and so is what
// failed.
TEST(Journal, TheErrorStopsReportIsAnError) {
  Harness::PipeDir dir;
  {
    StandIn stream(Kind::kPipe);
    Harness::Child drainlog = stream.Start("drainlog", {}, dir, Naming::kThisStream);
    ASSERT_TRUE(Harness::WaitUntilCaught(drainlog, SIGINT));
    Harness::Break(drainlog);
    EXPECT_EQ(Harness::WaitExit(drainlog), 9);
    EXPECT_EQ(stream.All(), "<3>Program stopped: error 21 (user break)\r\n");
  }
  StandIn stream(Kind::kSocket);
  stream.env = {"KORVEL_PROBE=open-stop"};
  Harness::Child probe = stream.Start(PROBE, {}, dir, Naming::kThisStream);
  EXPECT_EQ(Harness::WaitExit(probe), 9);
  EXPECT_EQ(stream.All(),
            "<6>an open line\n<3>Program stopped: error 3 (invalid location)\r\n"
            "<3>probe record allocation failed\n");
}

}  // namespace
