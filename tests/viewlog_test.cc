// viewlog as a user meets it, with its console on a pipe: every byte it
// writes is compared with the text expected, and every path but a failed
// open ends with status 0. Output that is no terminal holds no escape sequence at all, so
// the exact comparison also shows that the size and title calls wrote
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

using ConsoleText::GettingData;
using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kTerminated;
using ConsoleText::kWaiting;
using ConsoleText::Milliseconds;
using ConsoleText::NoticesAt;
using ConsoleText::NoticesBy;
using ConsoleText::OnConsole;

const std::string kFailed = "Failed to open input pipe\r\n";

TEST(Viewlog, ShowsThePipeAsItArrivesUntilItsEnd) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), 0u);
  Harness::Child viewlog = Harness::Spawn("viewlog", {}, dir);
  ASSERT_TRUE(server.WaitForClient());

  // The first line is on the console before the second is sent.
  const std::string first = "20240501 10:00:00.01 S 220 mail.example.org ready\r\n";
  ASSERT_EQ(server.Write(first), 0u);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, OnConsole(first)));

  // A line longer than one read arrives in several chunks, shown end to end.
  const std::string longLine = std::string(600, 'x') + "\r\n";
  const std::string last = "20240501 10:00:01.02 S 221 closing\r\n";
  ASSERT_EQ(server.Write(longLine), 0u);
  ASSERT_EQ(server.Write(last), 0u);
  server.Close();

  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_EQ(viewlog.output, GettingData("KorvelSMTPLog") + OnConsole(first + longLine + last) +
                                kEndOfData + kFinished);
}

// A name written as a path, as the messages write pipes, is the whole path,
// in any case, and the viewer says it as it was written.
TEST(Viewlog, ReadsThePipeThatANameWrittenAsAPathGives) {
  struct Case {
    std::string arg;
    std::string pipe;
  };
  const Case cases[] = {
      {"\\PIPE\\KorvelPOPLog", "KorvelPOPLog"},
      {"\\pipe\\korvelpoplog", "KorvelPOPLog"},
      {"\\Pipe\\KorvelSMTPLog", "KorvelSMTPLog"},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create(c.pipe), 0u) << c.arg;
    Harness::Child viewlog = Harness::Spawn("viewlog", {c.arg}, dir);
    ASSERT_TRUE(server.WaitForClient()) << c.arg;
    ASSERT_EQ(server.Write("2024-05-01 10:00:00 P +OK\r\n"), 0u);
    server.Close();
    EXPECT_EQ(Harness::WaitExit(viewlog), 0) << c.arg;
    EXPECT_EQ(viewlog.output, "Getting data from pipe " + c.arg + "\r\n" +
                                  OnConsole("2024-05-01 10:00:00 P +OK\r\n") + kEndOfData +
                                  kFinished);
  }
}

// The notice comes with the 16th failed attempt, after 15 pauses of 200 ms,
// never sooner; the pipe is made as soon as it shows, so only a machine slow
// enough to leave time for the next one can show a second.
TEST(Viewlog, WaitsForAPipeThatAppearsLate) {
  Harness::PipeDir dir;
  Clock::time_point start = Clock::now();
  Harness::Child viewlog = Harness::Spawn("viewlog", {"LateLog"}, dir);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, GettingData("LateLog") + kWaiting));
  Clock::duration seen = Clock::now() - start;
  EXPECT_GE(NoticesBy(seen), 1) << "the notice came too soon, " << Milliseconds(seen)
                                << " ms after the start";

  Harness::PipeServer server;
  ASSERT_EQ(server.Create("LateLog"), 0u);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write("at last\r\n"), 0u);
  server.Close();

  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  int notices = NoticesAt(viewlog.output, GettingData("LateLog").size());
  EXPECT_LE(notices, NoticesBy(Clock::now() - start)) << "more notices than the pauses allow";
  std::string waited;
  for (int i = 0; i < notices; ++i) waited += kWaiting;
  EXPECT_EQ(viewlog.output,
            GettingData("LateLog") + waited + OnConsole("at last\r\n") + kEndOfData + kFinished);
}

TEST(Viewlog, WaitsWhileAnotherReaderHoldsThePipe) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("BusyLog"), 0u);
  Harness::PipeClient other;
  ASSERT_EQ(other.Open("BusyLog"), 0u);
  ASSERT_TRUE(server.WaitForClient());

  Harness::Child viewlog = Harness::Spawn("viewlog", {"BusyLog"}, dir);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, kWaiting)) << viewlog.output;
  other.Close();
  ASSERT_EQ(server.Disconnect(), 0u);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write("your turn\r\n"), 0u);
  server.Close();

  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  std::string output = viewlog.output;
  std::string header = GettingData("BusyLog");
  ASSERT_EQ(output.compare(0, header.size(), header), 0) << output;
  int waitingLines = NoticesAt(output, header.size());
  EXPECT_GE(waitingLines, 1);
  EXPECT_EQ(output.substr(header.size() + waitingLines * kWaiting.size()),
            OnConsole("your turn\r\n") + kEndOfData + kFinished);
}

// Any result but "not there" and "busy" ends viewlog at once, without a
// retry, and with status 1.
TEST(Viewlog, ReportsAnOpenFailureOnce) {
  Harness::PipeDir dir;
  const std::string open = dir.File("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // anyone may put a pipe there
  const std::string longName(300, 'n');

  struct Case {
    std::string name;
    std::string pipeDir;  // "" for the test's own
    APIRET code;
  };
  const Case cases[] = {
      {"KorvelSMTPLog", open, ERROR_ACCESS_DENIED},
      {"..", "", ERROR_INVALID_NAME},
      // Cut to fit the path, and still far too long for a socket address.
      {longName, "", ERROR_NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    Harness::SpawnOptions options;
    if (!c.pipeDir.empty()) options.env = {"KORVEL_PIPE_DIR=" + c.pipeDir};
    Harness::Child viewlog = Harness::Spawn("viewlog", {c.name}, dir, options);
    EXPECT_EQ(Harness::WaitExit(viewlog), 1) << c.code;
    std::string path = Harness::PipePath(c.name).substr(0, 255);
    EXPECT_EQ(viewlog.output, "Getting data from pipe " + path + "\r\n" +
                                  Harness::SystemText(c.code) + kFailed + kFinished)
        << c.code;
  }
}

TEST(Viewlog, BreakWhileWaitingForThePipe) {
  Harness::PipeDir dir;
  Harness::Child viewlog = Harness::Spawn("viewlog", {"AbsentLog"}, dir);
  // The break handler is in place before the first line is written.
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, GettingData("AbsentLog")));
  Harness::Kill(viewlog, SIGINT);
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_EQ(viewlog.output, GettingData("AbsentLog") + Harness::SystemText(ERROR_PATH_NOT_FOUND) +
                                kFailed + kFinished);
}

// Ctrl+C and Ctrl+Break (Ctrl+\) end a read that waits for data.
TEST(Viewlog, BreakWhileReading) {
  for (int signal : {SIGINT, SIGQUIT}) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelPOPLog"), 0u);
    Harness::Child viewlog = Harness::Spawn("viewlog", {"KorvelPOPLog"}, dir);
    ASSERT_TRUE(server.WaitForClient());
    ASSERT_EQ(server.Write("+OK POP3 ready\r\n"), 0u);
    ASSERT_TRUE(Harness::WaitForOutput(viewlog, OnConsole("+OK POP3 ready\r\n")));
    Harness::Kill(viewlog, signal);
    EXPECT_EQ(Harness::WaitExit(viewlog), 0) << signal;
    EXPECT_EQ(viewlog.output, GettingData("KorvelPOPLog") + OnConsole("+OK POP3 ready\r\n") +
                                  kTerminated + kFinished)
        << signal;
  }
}

// Redirected output keeps a NUL as it came, and all that came after it.
TEST(Viewlog, ShowsTheWholeReadWithItsNul) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), 0u);
  Harness::Child viewlog = Harness::Spawn("viewlog", {}, dir);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write(std::string("shown\0hidden\r\n", 14)), 0u);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, "hidden"));
  ASSERT_EQ(server.Write("next\r\n"), 0u);
  server.Close();
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_EQ(viewlog.output, GettingData("KorvelSMTPLog") +
                                OnConsole(std::string("shown\0hidden\r\nnext\r\n", 20)) +
                                kEndOfData + kFinished);
}

}  // namespace
