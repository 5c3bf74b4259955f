// What splitlog and feedlog tell a service manager: the real programs in a
// private pipe directory, $NOTIFY_SOCKET naming a datagram socket that this
// process serves as systemd would, their pipes read and served here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;

// The manager's end: a datagram socket at a path, or at an abstract name
// (written with a leading '@', as $NOTIFY_SOCKET writes it).
struct NotifySocket {
  explicit NotifySocket(const std::string& name) : name(name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) {
      ADD_FAILURE() << "socket name too long: " << name;
      return;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
      ADD_FAILURE() << "cannot serve " << name << ": " << std::strerror(errno);
  }
  ~NotifySocket() {
    if (fd >= 0) close(fd);
    if (name[0] == '/') unlink(name.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, kept in `received`; "" when none came in time.
  std::string Next(double seconds = Harness::kLimit) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(seconds * 1000)) != 1) return "";
    char text[4096];
    ssize_t n = recv(fd, text, sizeof text, 0);
    if (n <= 0) return "";
    received.emplace_back(text, static_cast<std::size_t>(n));
    return received.back();
  }
  // Takes datagrams until one holds `part`; false when none did in time.
  bool WaitFor(const std::string& part) {
    for (std::string message = Next(); !message.empty(); message = Next()) {
      if (message.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Every datagram still waiting, without waiting for more.
  void TakeWaiting() {
    while (!Next(0).empty()) {
    }
  }

  std::string name;
  int fd = -1;
  std::vector<std::string> received;
};

std::string AllOf(const std::vector<std::string>& messages) {
  std::string all;
  for (const std::string& message : messages) all += "[" + message + "]\n";
  return all;
}

std::string Status(const std::string& phase, int smtp, int pop) {
  return "STATUS=" + phase + "; readers: SMTP " + std::to_string(smtp) + ", POP " +
         std::to_string(pop);
}

Harness::Child StartSplitlog(const Harness::PipeDir& dir, const std::string& notifySocket,
                             const std::vector<std::string>& args = {}) {
  Harness::SpawnOptions options;
  options.captureErrors = true;
  options.env = {notifySocket.empty() ? "NOTIFY_SOCKET" : "NOTIFY_SOCKET=" + notifySocket};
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
bool WaitsInASend(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return file >> call && (call == SYS_sendto || call == SYS_sendmsg);
}

// READY=1 promises that both pipes take a reader at once. The manager's
// queue is full before splitlog starts, so splitlog waits in its send of
// READY=1; both pipes must take a reader then, while the message is on its
// way.
TEST(SplitlogNotifies, BothPipesTakeAReaderWhileReadyIsOnItsWay) {
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  ASSERT_GE(manager.fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", manager.name.c_str());
  int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(filler, 0);
  int queued = 0;
  while (sendto(filler, "filler", 6, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 6)
    ++queued;
  int error = errno;
  close(filler);
  ASSERT_EQ(error, EAGAIN) << std::strerror(error);
  ASSERT_GT(queued, 0);

  Harness::Child splitlog = StartSplitlog(dir, manager.name);
  ASSERT_TRUE(WaitUntil([&] { return WaitsInASend(splitlog.pid); }))
      << "splitlog never waited to send to the manager";
  Harness::PipeClient smtp;
  Harness::PipeClient pop;
  EXPECT_EQ(smtp.Open("KorvelSMTPLog"), NO_ERROR) << "while READY=1 was on its way";
  EXPECT_EQ(pop.Open("KorvelPOPLog"), NO_ERROR) << "while READY=1 was on its way";

  // The message that splitlog waited to send is READY=1.
  for (int i = 0; i < queued; ++i) EXPECT_EQ(manager.Next(), "filler");
  EXPECT_EQ(manager.Next(), "READY=1\n" + Status("Waiting for the transaction log", 0, 0));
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
