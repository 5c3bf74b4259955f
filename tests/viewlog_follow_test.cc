// viewlog --follow: at the end of the data it says so and waits for the pipe
// again, across restarts of splitlog, until a break ends it in its orderly
// way in whichever state. The real programs in a private pipe directory,
// the transaction log served by this process, viewlog on a captured console
// and on a real terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kTerminated;
using ConsoleText::OnConsole;
using SplitlogReaders::Occurrences;

const std::string kGetting = "Getting data from pipe \\PIPE\\KorvelSMTPLog\r\n";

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
