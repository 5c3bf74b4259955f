// What splitlog and feedlog tell a service manager: the real programs in a
// private pipe directory, $NOTIFY_SOCKET naming a datagram socket that this
// process serves as systemd would, their pipes read and served here; and
// what the OS layer keeps of the states that a full queue holds back.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// The states sent while the manager's queue is full become one, the latest
// line of each name in the order the names came, and it goes by the retry
// once the queue has room: in this process, the layer's own calls.
TEST(Notify, WhatAFullQueueHoldsBackIsTheLatestLineOfEachName) {
  struct Case {
    std::vector<std::string> states;
    std::string sent;
  };
  const Case cases[] = {
      {{"STATUS=a", "STATUS=b", "STATUS=c"}, "STATUS=c"},
      {{"READY=1\nSTATUS=a", "STATUS=b"}, "READY=1\nSTATUS=b"},
      {{"READY=1\nSTATUS=a", "STOPPING=1\nSTATUS=b", "STATUS=c"}, "READY=1\nSTOPPING=1\nSTATUS=c"},
      {{"READY=1", "STOPPING=1"}, "READY=1\nSTOPPING=1"},
  };
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.name.c_str(), 1), 0);
  Notify::Initialize();
  unsetenv("NOTIFY_SOCKET");
  for (const Case& c : cases) {
    ASSERT_GT(manager.Fill(), 0);
    for (const std::string& state : c.states) Notify::Send(state.c_str());
    EXPECT_EQ(manager.Next(), c.sent) << AllOf(manager.received);
    EXPECT_EQ(manager.fillersTaken, manager.filled);
  }
  // With room in the queue, a state goes at once and as it is.
  Notify::Send("STATUS=d");
  EXPECT_EQ(manager.Next(0), "STATUS=d");
}

// With readers of this process.
std::string Status(const std::string& phase, int smtp, int pop) {
  using SplitlogReaders::ReadersInStatus;
  return "STATUS=" + phase + "; readers: SMTP " + ReadersInStatus(smtp) + ", POP " +
         ReadersInStatus(pop);
}

Harness::Child StartSplitlog(const Harness::PipeDir& dir, const std::string& notifySocket,
                             const std::vector<std::string>& args = {},
                             const std::vector<std::string>& env = {}) {
  Harness::SpawnOptions options;
  options.captureErrors = true;
  options.env = {notifySocket.empty() ? "NOTIFY_SOCKET" : "NOTIFY_SOCKET=" + notifySocket};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return Harness::Spawn("splitlog", args, dir, options);
}

// Both kinds of name: the manager gives a path, or an abstract name in its
// own network namespace.
class SplitlogNotifies : public ::testing::TestWithParam<bool> {};

TEST_P(SplitlogNotifies, ReadyOnceBothPipesListenThenEachChangeAndTheStop) {
  Harness::PipeDir dir;
  const std::string name =
      GetParam() ? dir.File("notify") : "@korvel-notify-test-" + std::to_string(getpid());
  NotifySocket manager(name);
  ASSERT_GE(manager.fd, 0);
  Harness::Child splitlog = StartSplitlog(dir, name);

  // Nothing says READY=1 before the message that does, and when it comes
  // both pipes take a reader at once.
  ASSERT_TRUE(manager.WaitFor("READY=1")) << AllOf(manager.received);
  for (std::size_t i = 0; i + 1 < manager.received.size(); ++i)
    EXPECT_EQ(manager.received[i].find("READY=1"), std::string::npos) << AllOf(manager.received);
  EXPECT_EQ(manager.received.back(), "READY=1\n" + Status("Waiting for the transaction log", 0, 0));
  Harness::PipeClient smtp;
  Harness::PipeClient pop;
  ASSERT_EQ(smtp.Open("KorvelSMTPLog"), 0u);
  ASSERT_EQ(pop.Open("KorvelPOPLog"), 0u);
  ASSERT_TRUE(manager.WaitFor(Status("Waiting for the transaction log", 1, 1)))
      << AllOf(manager.received);

  Harness::PipeServer log;
  ASSERT_EQ(log.Create("KorvelTransLog"), 0u);
  ASSERT_TRUE(log.WaitForClient());
  ASSERT_TRUE(manager.WaitFor(Status("Reading the transaction log", 1, 1)))
      << AllOf(manager.received);
  EXPECT_EQ(log.Write("2024-05-01 10:00:00 S HELO\r\n"), 0u);
  EXPECT_TRUE(smtp.ReadUntil("HELO\r\n"));

  // A reader that goes is told as soon as the writer sees it gone.
  smtp.Close();
  ASSERT_TRUE(manager.WaitFor(Status("Reading the transaction log", 0, 1)))
      << AllOf(manager.received);

  log.Close();
  ASSERT_TRUE(manager.WaitFor("STOPPING=1")) << AllOf(manager.received);
  EXPECT_EQ(manager.received.back(), "STOPPING=1\n" + Status("Ending", 0, 1));
  pop.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened + kEndOfData + kFinished);
  manager.TakeWaiting();

  // Sent on a change only: no message repeats the one before it.
  for (std::size_t i = 1; i < manager.received.size(); ++i)
    EXPECT_NE(manager.received[i], manager.received[i - 1]) << AllOf(manager.received);
}

INSTANTIATE_TEST_SUITE_P(Names, SplitlogNotifies, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AtAPath" : "AtAnAbstractName";
                         });

// Whether the main thread of process `pid` waits in a send, as the kernel
// tells.
bool Stopped(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("State:", 0) == 0) return line.find("T (stopped)") != std::string::npos;
  return false;
}

// READY=1 promises that both pipes take a reader at once. A preloaded
// library stops splitlog the moment it has sent READY=1, so the pipes are
// looked at in that very instant, every time.
TEST(SplitlogNotifies, BothPipesTakeAReaderTheMomentReadyIsSent) {
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  ASSERT_GE(manager.fd, 0);
  // The stopping library comes before AddressSanitizer's runtime, which
  // otherwise refuses to start.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Harness::Child splitlog = StartSplitlog(
      dir, manager.name, {},
      {"LD_PRELOAD=" STOP_AT_READY,
       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  ASSERT_TRUE(WaitUntil([&] { return Stopped(splitlog.pid); }))
      << "splitlog never stopped after READY=1";
  EXPECT_EQ(manager.Next(), "READY=1\n" + Status("Waiting for the transaction log", 0, 0));
  Harness::PipeClient smtp;
  Harness::PipeClient pop;
  EXPECT_EQ(smtp.Open("KorvelSMTPLog"), NO_ERROR) << "as READY=1 was sent";
  EXPECT_EQ(pop.Open("KorvelPOPLog"), NO_ERROR) << "as READY=1 was sent";
  Harness::Kill(splitlog, SIGCONT);
  smtp.Close();
  pop.Close();
  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

// With several readers a pipe has several places, and the status counts
// the readers in all of them, as they come and go.
TEST(SplitlogNotifies, TheStatusCountsEveryReaderOfAPipe) {
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  ASSERT_GE(manager.fd, 0);
  Harness::Child splitlog = StartSplitlog(dir, manager.name, {"--readers", "2"});
  ASSERT_TRUE(manager.WaitFor("READY=1")) << AllOf(manager.received);

  Harness::PipeClient smtp[2];
  Harness::PipeClient pop;
  const std::string waiting = "Waiting for the transaction log";
  ASSERT_EQ(smtp[0].Open("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(manager.WaitFor(Status(waiting, 1, 0))) << AllOf(manager.received);
  ASSERT_EQ(smtp[1].Open("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(manager.WaitFor(Status(waiting, 2, 0))) << AllOf(manager.received);
  ASSERT_EQ(pop.Open("KorvelPOPLog"), NO_ERROR);
  ASSERT_TRUE(manager.WaitFor(Status(waiting, 2, 1))) << AllOf(manager.received);
  smtp[0].Close();
  ASSERT_TRUE(manager.WaitFor(Status(waiting, 1, 1))) << AllOf(manager.received);
  smtp[1].Close();
  ASSERT_TRUE(manager.WaitFor(Status(waiting, 0, 1))) << AllOf(manager.received);
  pop.Close();
  ASSERT_TRUE(manager.WaitFor(Status(waiting, 0, 0))) << AllOf(manager.received);

  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

// A pipe that cannot be created ends splitlog before it is ready: the
// manager is told of the end, never of readiness.
TEST(SplitlogNotifies, AFailedStartIsNeverReady) {
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  Harness::PipeServer taken;
  ASSERT_EQ(taken.Create("KorvelSMTPLog"), 0u);
  Harness::Child splitlog = StartSplitlog(dir, manager.name);
  EXPECT_EQ(Harness::WaitExit(splitlog), 1);
  manager.TakeWaiting();
  ASSERT_FALSE(manager.received.empty());
  EXPECT_EQ(manager.received.back().rfind("STOPPING=1\n", 0), 0u) << AllOf(manager.received);
  EXPECT_EQ(AllOf(manager.received).find("READY=1"), std::string::npos) << AllOf(manager.received);
}

// A manager that reads nothing for a while: what splitlog has become
// meanwhile waits, READY=1 with the latest status, and reaches the manager by
// the retry once its queue has room, with no later change to carry it.
TEST(SplitlogNotifies, TheStateLeftPendingArrivesOnceTheQueueHasRoom) {
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  ASSERT_GT(manager.Fill(), 0);
  Harness::PipeServer log;
  ASSERT_EQ(log.Create("KorvelTransLog"), 0u);
  Harness::Child splitlog = StartSplitlog(dir, manager.name);
  ASSERT_TRUE(log.WaitForClient());
  Harness::PipeClient smtp;
  ASSERT_GT(SplitlogReaders::ConnectReader(log, smtp, "KorvelSMTPLog", 'S').arrived, 0);

  // Splitlog is now quiet: the fillers go, then its state, once.
  auto drained = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.Next(), "READY=1\n" + Status("Reading the transaction log", 1, 0))
      << AllOf(manager.received);
  EXPECT_EQ(manager.fillersTaken, manager.filled);
  std::printf("the pending state came %ld ms after the queue began to drain\n",
              MillisecondsSince(drained));

  // With room in the queue, a change goes at once.
  smtp.Close();
  EXPECT_EQ(manager.Next(), Status("Reading the transaction log", 0, 0)) << AllOf(manager.received);
  log.Close();
  EXPECT_TRUE(manager.WaitFor("STOPPING=1")) << AllOf(manager.received);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  manager.TakeWaiting();
  EXPECT_EQ(manager.received.back(), "STOPPING=1\n" + Status("Ending", 0, 0))
      << AllOf(manager.received);
}

// Without a manager, or with a variable that names none, splitlog runs as it
// always has: the same console, the same end.
TEST(SplitlogNotifies, WithoutAManagerRunsAsBefore) {
  Harness::PipeDir dir;
  const char* const settings[] = {"", "NOTIFY_SOCKET=", "NOTIFY_SOCKET=relative/notify",
                                  "NOTIFY_SOCKET=@", "NOTIFY_SOCKET=/nonexistent/notify"};
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    Harness::SpawnOptions options;
    options.env = {*setting == '\0' ? "NOTIFY_SOCKET" : setting};
    Harness::PipeServer log;
    ASSERT_EQ(log.Create("KorvelTransLog"), 0u);
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, options);
    ASSERT_TRUE(log.WaitForClient());
    Harness::PipeClient smtp;
    ASSERT_EQ(smtp.OpenWhenThere("KorvelSMTPLog"), 0u);
    log.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened + kEndOfData + kFinished);
  }
}

TEST(FeedlogNotifies, ReadyOnceItsPipeListensAndStoppingAtTheEnd) {
  Harness::PipeDir dir;
  NotifySocket manager("@korvel-notify-feed-" + std::to_string(getpid()));
  ASSERT_GE(manager.fd, 0);
  Harness::SpawnOptions options;
  options.inputPipe = true;
  options.captureErrors = true;
  options.env = {"NOTIFY_SOCKET=" + manager.name};
  Harness::Child feedlog = Harness::Spawn("feedlog", {}, dir, options);

  ASSERT_EQ(manager.Next(), "READY=1");
  Harness::PipeClient reader;
  ASSERT_EQ(reader.Open("KorvelTransLog"), 0u);
  ASSERT_TRUE(Harness::WriteInput(feedlog, "a line\n"));
  Harness::CloseInput(feedlog);
  EXPECT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(reader.data, "a line\r\n");
  EXPECT_EQ(Harness::WaitExit(feedlog), 0);
  manager.TakeWaiting();
  EXPECT_EQ(AllOf(manager.received), "[READY=1]\n[STOPPING=1]\n");
}

}  // namespace
