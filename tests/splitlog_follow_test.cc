// splitlog --follow: at the end of the transaction log it says so and waits
// for the log again, its output pipes and their readers kept, until a break
// ends it in its orderly way in whichever state. The real program in a
// private pipe directory, the log served by this process and stopped and
// served again as a restarted mail server does, both pipes read here
// throughout, and what the service manager is told.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/notify_socket.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::kWaiting;
using ConsoleText::OnConsole;
using SplitlogReaders::ConnectReader;
using SplitlogReaders::Occurrences;
using SplitlogReaders::ReadersInStatus;

std::string Status(const std::string& phase) {
  return "STATUS=" + phase + "; readers: SMTP " + ReadersInStatus(1) + ", POP " +
         ReadersInStatus(1);
}

// One run of the log: lines for both pipes and the console, numbered on
// from `next`, which it moves on.
struct LogRun {
  std::string input, smtp, pop, console;
};
LogRun Lines(int& next, int count) {
  LogRun run;
  for (int i = 0; i < count; ++i, ++next) {
    char text[3][64];
    std::snprintf(text[0], sizeof text[0], "2024-05-01 10:00:00 S seq %04d\r\n", next);
    std::snprintf(text[1], sizeof text[1], "2024-05-01 10:00:00 P seq %04d\r\n", next);
    std::snprintf(text[2], sizeof text[2], "2024-05-01 10:00:00 - seq %04d\r\n", next);
    run.input += std::string(text[0]) + text[1] + text[2];
    run.smtp += text[0];
    run.pop += text[1];
    run.console += OnConsole(text[2]);
  }
  return run;
}

// `text` without any of the waiting notices in it.
std::string WithoutNotices(std::string text) {
  for (std::size_t at; (at = text.find(kWaiting)) != std::string::npos;)
    text.erase(at, kWaiting.size());
  return text;
}

// How a break in the wait for the log ends the console after `before`: the
// code of the last try, which is "busy" while a server that has just gone
// still lingers, and "not there" once it is gone.
bool EndsWithABreakInTheWait(const std::string& output, const std::string& before) {
  for (APIRET last : {ERROR_PATH_NOT_FOUND, ERROR_PIPE_BUSY}) {
    if (WithoutNotices(output) ==
        before + Harness::SystemText(last) + "Failed to open input pipe.\r\n" + kFinished)
      return true;
  }
  return false;
}

bool WaitForOpenings(Harness::Child& splitlog, std::size_t count) {
  return WaitUntil([&] { return Occurrences(Harness::Output(splitlog), kOpening) >= count; });
}

// Three runs of the log with a pause between them, both readers connected
// from the first run to the end: every line reaches its reader once and in
// order, the lines sent right after the log came back and those sent right
// before it went (a line cut at the end of a run among them) too. Between
// the runs the console says the log ended and that it is waited for, and the
// status goes back to waiting; a break while reading ends it in order.
TEST(SplitlogFollow, EveryLineOnceAcrossTwoRestartsOfTheServer) {
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  ASSERT_GE(manager.fd, 0);
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--follow"},
                                                {"NOTIFY_SOCKET=" + manager.name}));
  Harness::PipeClient smtp, pop;
  SplitlogReaders::Probes smtpProbes = ConnectReader(server, smtp, "KorvelSMTPLog", 'S');
  SplitlogReaders::Probes popProbes = ConnectReader(server, pop, "KorvelPOPLog", 'P');
  ASSERT_GT(smtpProbes.arrived, 0);
  ASSERT_GT(popProbes.arrived, 0);
  ASSERT_TRUE(manager.WaitFor(Status("Reading the transaction log"))) << AllOf(manager.received);

  int next = 0;
  std::string smtpWanted, popWanted, consoleWanted = kOpening + kOpened;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    LogRun lines = Lines(next, 20);
    if (run < 2) {
      // A tail without its line end, passed on with one at the end of the run.
      const std::string tail = "2024-05-01 10:00:00 S seq tail " + std::to_string(run);
      lines.input += tail;
      lines.smtp += tail + "\r\n";
    }
    ASSERT_EQ(server.Write(lines.input), NO_ERROR);
    // The server goes at once, before its last lines have been passed on.
    if (run < 2) server.Close();
    smtpWanted += lines.smtp;
    popWanted += lines.pop;
    consoleWanted += lines.console;
    // Read as they come: a reader more than a queue behind would lose lines.
    ASSERT_TRUE(smtp.ReadUntil(smtpWanted)) << smtp.data;
    ASSERT_TRUE(pop.ReadUntil(popWanted)) << pop.data;
    if (run == 2) break;

    consoleWanted += kEndOfData + kOpening;
    ASSERT_TRUE(WaitForOpenings(splitlog, static_cast<std::size_t>(run) + 2))
        << Harness::Output(splitlog);
    ASSERT_TRUE(manager.WaitFor(Status("Waiting for the transaction log")))
        << AllOf(manager.received);
    // Once, the wait goes on long enough for its notice.
    if (run == 0) {
      ASSERT_TRUE(Harness::WaitForOutput(splitlog, kEndOfData + kOpening + kWaiting))
          << Harness::Output(splitlog);
    }
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    ASSERT_TRUE(server.WaitForClient());
    consoleWanted += kOpened;
    ASSERT_TRUE(manager.WaitFor(Status("Reading the transaction log"))) << AllOf(manager.received);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return WithoutNotices(Harness::Output(splitlog)).find(consoleWanted) != std::string::npos;
  })) << Harness::Output(splitlog);

  // The counts are those of the whole life, and no reader lost a line.
  using SplitlogReaders::DropLine;
  using SplitlogReaders::PipeCounts;
  const std::string counts = DropLine(
      PipeCounts("SMTP", smtpProbes.sent + 3 * 20 + 2, smtpProbes.sent - smtpProbes.arrived, 0, 0),
      PipeCounts("POP", popProbes.sent + 3 * 20, popProbes.sent - popProbes.arrived, 0, 0));
  EXPECT_EQ(SplitlogReaders::AskForCounts(splitlog), counts);

  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  // Under ThreadSanitizer the request may have gone more than once.
  std::string errors = Harness::ErrorOutput(splitlog);
  for (std::size_t at; (at = errors.find(counts)) != std::string::npos;)
    errors.erase(at, counts.size());
  EXPECT_EQ(errors, "") << Harness::ErrorOutput(splitlog);
  std::string out = Harness::Output(splitlog);
  EXPECT_EQ(WithoutNotices(out), consoleWanted + kTerminated + kFinished);
  EXPECT_EQ(Occurrences(out, kEndOfData + kOpening + kWaiting), 1u) << out;
  EXPECT_EQ(Occurrences(out, kFinished), 1u) << out;
  EXPECT_TRUE(manager.WaitFor("STOPPING=1")) << AllOf(manager.received);
  // Each reader got every line once, in order, and then the end of its pipe.
  EXPECT_TRUE(smtp.ReadToEnd());
  EXPECT_TRUE(pop.ReadToEnd());
  EXPECT_EQ(smtp.data, smtpWanted);
  EXPECT_EQ(pop.data, popWanted);
}

// A break while it waits for the log again ends it as one in the first wait
// does: the code of the last try, the failed open, "Finished.", status 0,
// and the readers' pipes end.
TEST(SplitlogFollow, ABreakWhileWaitingAgainEndsItInOrder) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--follow"}));
  Harness::PipeClient smtp;
  ASSERT_GT(ConnectReader(server, smtp, "KorvelSMTPLog", 'S').arrived, 0);
  ASSERT_EQ(server.Write("2024-05-01 10:00:00 S seq 0000\r\n"), NO_ERROR);
  server.Close();
  ASSERT_TRUE(WaitForOpenings(splitlog, 2)) << Harness::Output(splitlog);
  ASSERT_TRUE(smtp.ReadUntil("seq 0000\r\n"));

  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_TRUE(EndsWithABreakInTheWait(Harness::Output(splitlog),
                                      kOpening + kOpened + kEndOfData + kOpening))
      << Harness::Output(splitlog);
  EXPECT_TRUE(smtp.ReadToEnd());
  EXPECT_EQ(smtp.data, "2024-05-01 10:00:00 S seq 0000\r\n");
}

// A server that lets splitlog in and closes before any line is one more
// try of the wait, not a run: no end-of-data line, no new wait's first
// line, and the lines of the next real run still reach the reader.
TEST(SplitlogFollow, AConnectionThatBringsNoLineIsOneMoreTryOfTheWait) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--follow"}));
  Harness::PipeClient smtp;
  ASSERT_GT(ConnectReader(server, smtp, "KorvelSMTPLog", 'S').arrived, 0);
  server.Close();
  ASSERT_TRUE(WaitForOpenings(splitlog, 2)) << Harness::Output(splitlog);
  for (int empty = 0; empty < 2; ++empty) {
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    ASSERT_TRUE(server.WaitForClient());
    server.Close();
  }
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write("2024-05-01 10:00:00 S seq 0000\r\n"), NO_ERROR);
  ASSERT_TRUE(smtp.ReadUntil("seq 0000\r\n"));
  server.Close();
  ASSERT_TRUE(WaitForOpenings(splitlog, 3)) << Harness::Output(splitlog);

  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_TRUE(EndsWithABreakInTheWait(
      Harness::Output(splitlog), kOpening + kOpened + kEndOfData + kOpening + kOpened + kOpened +
                                     kOpened + kEndOfData + kOpening))
      << Harness::Output(splitlog);
  EXPECT_EQ(smtp.data, "2024-05-01 10:00:00 S seq 0000\r\n");
}

}  // namespace
