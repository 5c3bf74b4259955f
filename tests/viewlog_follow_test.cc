// viewlog --follow: at the end of the data it says so and waits for the pipe
// again, across restarts of splitlog, until a break ends it in its orderly
// way in whichever state. The real programs in a private pipe directory,
// the transaction log served by this process, viewlog on a captured console
// and on a real terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/rules.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kTerminated;
using ConsoleText::kWaiting;
using ConsoleText::OnConsole;
using SplitlogReaders::Occurrences;

const std::string kGetting = "Getting data from pipe \\PIPE\\KorvelSMTPLog\r\n";

// A server of the SMTP pipe that lets each reader in, sends it `sent` and
// closes at once: a listening socket of the test's own at the pipe's name.
struct ClosingServer {
  explicit ClosingServer(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~ClosingServer() {
    if (fd >= 0) close(fd);
  }
  // False when no reader came within the limit, or `sent` did not all go.
  bool LetOneInAndClose(const std::string& sent) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(Harness::kLimit * 1000)) != 1) return false;
    int reader = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (reader < 0) return false;
    bool whole =
        send(reader, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
    close(reader);
    return whole;
  }
  int fd = -1;
};

// A probe of run `run` goes to the SMTP pipe until `shows` sees it: the
// viewer is then the pipe's reader.
template <typename Shows>
bool ReachTheViewer(Harness::PipeServer& server, int run, Shows shows) {
  const std::string probe = "2024-05-01 10:00:00 S run " + std::to_string(run) + "\r\n";
  return WaitUntil([&] {
    server.Write(probe);
    return shows(OnConsole(probe));
  });
}

// Two restarts of splitlog: the viewer reads all three runs, says after each
// that its data ended and waits again; a break then ends it in its orderly
// way, while it reads the third run or while it waits after it, and only
// then says "Finished.".
// promise: viewlog.follow
TEST(ViewlogFollow, FollowsAcrossRestartsAndABreakEndsItInEitherState) {
  for (bool whileReading : {true, false}) {
    SCOPED_TRACE(whileReading ? "a break while reading" : "a break while waiting");
    Harness::PipeDir dir;
    Harness::Child viewer = Harness::Spawn("viewlog", {"--follow"}, dir);
    ASSERT_TRUE(Harness::WaitForOutput(viewer, kGetting));
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      Harness::PipeServer server;
      Harness::Child splitlog;
      ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
      ASSERT_TRUE(ReachTheViewer(server, run, [&](const std::string& text) {
        return Harness::WaitForOutput(viewer, text, 0.02);
      }));
      if (run == 3 && whileReading) {
        ASSERT_TRUE(Harness::WaitUntilCaught(viewer, SIGINT));
        Harness::Break(viewer);
        EXPECT_EQ(Harness::WaitExit(viewer), 0);
      }
      server.Close();
      EXPECT_EQ(Harness::WaitExit(splitlog), 0);
      if (run < 3 || !whileReading) {
        // The end of this run, and the wait for the next: counted, since the
        // runs before left the same text in the output.
        ASSERT_TRUE(WaitUntil([&] {
          return Occurrences(Harness::Output(viewer), kEndOfData + kGetting) >=
                 static_cast<std::size_t>(run);
        }));
        EXPECT_EQ(Occurrences(Harness::Output(viewer), kEndOfData), static_cast<std::size_t>(run));
      }
    }
    if (!whileReading) {
      Harness::Break(viewer);
      EXPECT_EQ(Harness::WaitExit(viewer), 0);
    }

    std::string output = Harness::Output(viewer);
    EXPECT_EQ(Occurrences(output, kGetting), whileReading ? 3u : 4u) << output;
    EXPECT_EQ(Occurrences(output, kFinished), 1u) << output;
    const std::string ending = whileReading ? kTerminated + kFinished
                                            : Harness::SystemText(ERROR_PATH_NOT_FOUND) +
                                                  "Failed to open input pipe\r\n" + kFinished;
    ASSERT_GE(output.size(), ending.size());
    EXPECT_EQ(output.substr(output.size() - ending.size()), ending) << output;
    for (int run = 1; run <= 3; ++run) {
      EXPECT_NE(output.find("S run " + std::to_string(run)), std::string::npos) << output;
    }
  }
}

// A server that lets its reader in and closes before a whole line has come
// (nothing, or part of a line) is met as a pipe not there yet: one try every
// 200 ms, the notice with the 16th, and neither the end of the data nor a new
// "Getting data" line for any of them. Without --follow such a connection
// ends the run as any end of the data does.
TEST(ViewlogFollow, AServerThatClosesBeforeAWholeLineIsWaitedForAsOneNotThere) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool follow;
    std::string sent;
  };
  const Case cases[] = {
      {"without --follow", false, ""},
      {"following, nothing sent", true, ""},
      {"following, part of a line sent", true, "2024-05-01 10:00:00 S no line end"},
  };
  // The pauses between tries never end early, so the first try and the
  // next ten at most fall within two seconds.
  constexpr int kMostInTwoSeconds = 11;
  constexpr int kTriesPerNotice = Rules::kTriesPerNotice;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    ClosingServer server(dir.File("korvelsmtplog"));
    ASSERT_GE(server.fd, 0);
    Harness::Child viewer = Harness::Spawn(
        "viewlog", c.follow ? std::vector<std::string>{"--follow"} : std::vector<std::string>{},
        dir);
    if (!c.follow) {
      ASSERT_TRUE(server.LetOneInAndClose(c.sent));
      EXPECT_EQ(Harness::WaitExit(viewer), 0);
      EXPECT_EQ(viewer.output, kGetting + c.sent + kEndOfData + kFinished);
      continue;
    }
    // The readers let in over two seconds, then up to the 16th; the 17th is
    // not let in, so that the viewer reads it until the break.
    int inTwoSeconds = 0;
    int letIn = 0;
    Clock::time_point first;
    while (letIn < kTriesPerNotice) {
      ASSERT_TRUE(server.LetOneInAndClose(c.sent)) << "after " << letIn << " readers";
      if (letIn++ == 0) first = Clock::now();
      if (Clock::now() - first < std::chrono::seconds(2)) inTwoSeconds = letIn;
    }
    EXPECT_LE(inTwoSeconds, kMostInTwoSeconds);
    ASSERT_TRUE(Harness::WaitForOutput(viewer, kWaiting)) << Harness::Output(viewer);
    std::string shown;
    for (int i = 0; i < kTriesPerNotice; ++i) shown += c.sent;
    EXPECT_EQ(Harness::Output(viewer), kGetting + shown + kWaiting);
    Harness::Break(viewer);
    EXPECT_EQ(Harness::WaitExit(viewer), 0);
    EXPECT_EQ(viewer.output, kGetting + shown + kWaiting + kTerminated + kFinished);
  }
}

// With --quiet, as the recorder runs it, the kept stream holds the data and
// the lines that tell of it, not the notices of the waits. Two runs of
// splitlog with a wait between them that is long enough for a notice: a
// server at the pipe's name lets 16 tries in and closes each, as a pipe not
// there yet is met, so that the tries are counted rather than timed. What
// remains once the lines of the runs are taken out is exactly the lines of
// the ends and the waits, without one "Waiting" line.
TEST(ViewlogFollow, QuietLeavesOutTheWaitingNoticesAndKeepsTheRest) {
  constexpr int kTriesPerNotice = Rules::kTriesPerNotice;
  constexpr int kLinesPerRun = 10;
  Harness::PipeDir dir;
  Harness::Child viewer = Harness::Spawn("viewlog", {"--follow", "--quiet"}, dir);
  ASSERT_TRUE(Harness::WaitForOutput(viewer, kGetting));
  std::string runLines[3];  // each run's own lines, by its number
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run == 2) {
      ClosingServer between(dir.File("korvelsmtplog"));
      ASSERT_GE(between.fd, 0);
      for (int tries = 0; tries < kTriesPerNotice; ++tries)
        ASSERT_TRUE(between.LetOneInAndClose("")) << "after " << tries << " tries";
      ASSERT_EQ(unlink(dir.File("korvelsmtplog").c_str()), 0);
    }
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
    ASSERT_TRUE(ReachTheViewer(server, run, [&](const std::string& text) {
      return Harness::WaitForOutput(viewer, text, 0.02);
    }));
    for (int n = 0; n < kLinesPerRun; ++n)
      runLines[run] += "2024-05-01 10:00:00 S run " + std::to_string(run) + " line " +
                       std::to_string(n) + "\r\n";
    ASSERT_EQ(server.Write(runLines[run]), NO_ERROR);
    ASSERT_TRUE(Harness::WaitForOutput(viewer, OnConsole(runLines[run])));
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    ASSERT_TRUE(WaitUntil([&] {
      return Occurrences(Harness::Output(viewer), kEndOfData + kGetting) >=
             static_cast<std::size_t>(run);
    }));
  }
  Harness::Break(viewer);
  EXPECT_EQ(Harness::WaitExit(viewer), 0);

  // The probes that brought each run to the viewer, as many as it took.
  std::string rest = viewer.output;
  for (int run = 1; run <= 2; ++run) {
    const std::string probe =
        OnConsole("2024-05-01 10:00:00 S run " + std::to_string(run) + "\r\n");
    for (std::size_t at; (at = rest.find(probe)) != std::string::npos;)
      rest.erase(at, probe.size());
  }
  EXPECT_EQ(rest, kGetting + OnConsole(runLines[1]) + kEndOfData + kGetting +
                      OnConsole(runLines[2]) + kEndOfData + kGetting +
                      Harness::SystemText(ERROR_PATH_NOT_FOUND) + "Failed to open input pipe\r\n" +
                      kFinished);
  EXPECT_EQ(Occurrences(viewer.output, kWaiting), 0u) << viewer.output;
}

// On a terminal the title tells whether viewlog reads or waits, and at the
// end the title from before it comes back.
TEST(ViewlogFollow, TheTitleSaysWhetherItReadsOrWaits) {
  const std::string waiting = "\x1b]2;Waiting for \\PIPE\\KorvelSMTPLog\a";
  const std::string reading = "\x1b]2;Reading from \\PIPE\\KorvelSMTPLog\a";
  Harness::PipeDir dir;
  Harness::Terminal terminal;
  ASSERT_TRUE(terminal.Open(25, 80));
  ASSERT_TRUE(terminal.Start("viewlog", {"--follow"}, dir, {"TERM=xterm"}));
  ASSERT_TRUE(terminal.WaitFor(waiting));
  {
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
    ASSERT_TRUE(ReachTheViewer(server, 1, [&](const std::string&) {
      terminal.Pump(20);
      return terminal.bytes.find("S run 1") != std::string::npos;
    }));
    std::size_t shown = terminal.bytes.find("S run 1");
    std::size_t title = terminal.bytes.rfind(reading, shown);
    ASSERT_NE(title, std::string::npos) << terminal.bytes;
    EXPECT_GT(title, terminal.bytes.find(waiting));
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  }
  std::size_t from = terminal.bytes.size();
  ASSERT_TRUE(terminal.WaitFor("END OF DATA"));
  ASSERT_TRUE(WaitUntil([&] {
    terminal.Pump(20);
    return terminal.bytes.find(waiting, from) != std::string::npos;
  }));
  terminal.Type("\x03");
  EXPECT_EQ(terminal.WaitExit(), 0);
  const std::string restore = "\x1b[23;0t";
  EXPECT_NE(terminal.bytes.find(restore, terminal.bytes.find("Finished.")), std::string::npos)
      << terminal.bytes;
}

}  // namespace
