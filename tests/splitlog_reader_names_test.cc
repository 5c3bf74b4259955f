// splitlog names the readers that lose lines by their user and process: the
// real program as root, its SMTP pipe shared with a group in a private pipe
// directory, and readers that are processes of their own, each as another
// user (root, nobody, a uid with no entry in the user database), that take
// the pipe, read its first line and then stop reading. Acting as another
// user needs root, so the test is skipped otherwise.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/notify_socket.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

constexpr gid_t kGroup = 4242;  // the pipe directory's group, which every reader gets

std::string Numbered(const char* what, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S %s %05d\r\n", what, n);
  return text;
}

// A process of its own, as `uid`, that takes the pipe at `path`, reads until
// it has a probe line and then reads no more: the lines after it pile up
// and it loses them. It says that it has its probe by a byte on `ready`.
struct StalledReader {
  StalledReader() = default;
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;
  ~StalledReader() { Stop(); }

  bool Start(const std::string& path, uid_t uid) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Run(path, uid, fds[1]);
    }
    close(fds[1]);
    ready = fds[0];
    return pid > 0;
  }
  // Only calls that are safe after fork in a process with threads.
  [[noreturn]] static void Run(const std::string& path, uid_t uid, int ready) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The test's own connections (the served log among them) are not its.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready) close(fd);
    if (setresgid(kGroup, kGroup, kGroup) != 0 || setgroups(0, nullptr) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(3);
    // A pipe between two readers, or listening anew, refuses for a moment,
    // as it refuses any reader, which then tries again.
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || tries == 2000) _exit(4);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      close(fd);
      fd = -1;
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    char buffer[4096];
    std::size_t held = 0;
    for (;;) {
      ssize_t n = read(fd, buffer + held, sizeof buffer - 1 - held);
      if (n <= 0) _exit(5);
      held += static_cast<std::size_t>(n);
      buffer[held] = '\0';
      if (std::strstr(buffer, "probe") != nullptr) break;
      if (held > sizeof buffer / 2) held = 0;
    }
    if (write(ready, "!", 1) != 1) _exit(6);
    for (;;) pause();
  }
  // Whether it has its probe, within `seconds`.
  bool HasProbe(double seconds) {
    pollfd wanted{ready, POLLIN, 0};
    char said = 0;
    return poll(&wanted, 1, static_cast<int>(seconds * 1000)) == 1 && read(ready, &said, 1) == 1;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (ready >= 0) close(ready);
    ready = -1;
  }
  pid_t pid = -1;
  int ready = -1;
};

// Probes go out until every reader in `readers` has one.
bool ProbeUntilTaken(Harness::PipeServer& server, std::initializer_list<StalledReader*> readers) {
  int probes = 0;
  for (StalledReader* reader : readers) {
    if (!WaitUntil([&] {
          server.Write(Numbered("probe", ++probes));
          return reader->HasProbe(0.02);
        }))
      return false;
  }
  return true;
}

// A burst that no stalled reader can take: they lose most of it.
void Burst(Harness::PipeServer& server, Harness::Child& splitlog, int round) {
  std::string burst;
  for (int n = 1; n <= 300; ++n) burst += Numbered("burst", n);
  const std::string routed = "2024-05-01 10:00:01 - burst " + std::to_string(round) + " routed\r\n";
  ASSERT_EQ(server.Write(burst + routed), NO_ERROR);
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, ConsoleText::OnConsole(routed)));
}

struct Started {
  Harness::PipeServer server;
  Harness::Child splitlog;
  std::string smtp;  // the SMTP pipe's socket
};

// splitlog in `dir`, shared with kGroup, on a served log.
bool Start(Harness::PipeDir& dir, Started& run, const std::string& readers,
           const std::vector<std::string>& env = {}) {
  if (chown(dir.path.c_str(), 0, kGroup) != 0 || chmod(dir.path.c_str(), 0750) != 0) return false;
  run.smtp = dir.File("korvelsmtplog");
  return SplitlogReaders::StartOnServedLog(run.server, run.splitlog, dir, {"--readers", readers},
                                           env) &&
         WaitUntil([&] {
           struct stat made;
           return stat(run.smtp.c_str(), &made) == 0;
         });
}

TEST(SplitlogReaderNames, EachReaderThatLostLinesIsNamedByItsUserAndProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  uid_t ghost = 4242;
  while (getpwuid(ghost) != nullptr) ++ghost;
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  Harness::PipeDir dir;
  Started run;
  ASSERT_TRUE(Start(dir, run, "3"));
  StalledReader asRoot, asNobody, asGhost;
  ASSERT_TRUE(asRoot.Start(run.smtp, 0));
  ASSERT_TRUE(asNobody.Start(run.smtp, nobody->pw_uid));
  ASSERT_TRUE(asGhost.Start(run.smtp, ghost));
  ASSERT_TRUE(ProbeUntilTaken(run.server, {&asRoot, &asNobody, &asGhost}));
  ASSERT_NO_FATAL_FAILURE(Burst(run.server, run.splitlog, 1));
  run.server.Close();
  EXPECT_EQ(Harness::WaitExit(run.splitlog), 0);

  // Numbered in the order they were taken, which the shared accept decides.
  std::map<std::string, std::string> named;
  std::string line = Harness::ErrorOutput(run.splitlog);
  std::regex entry("reader ([0-9]+) \\(([^,]+), pid ([0-9]+)\\): [1-9][0-9]* lost");
  int place = 0;
  for (std::sregex_iterator i(line.begin(), line.end(), entry), end; i != end; ++i) {
    EXPECT_EQ(std::stoi((*i)[1]), ++place) << line;
    named[(*i)[3]] = (*i)[2];
  }
  EXPECT_EQ(named, (std::map<std::string, std::string>{
                       {std::to_string(asRoot.pid), "root"},
                       {std::to_string(asNobody.pid), nobody->pw_name},
                       {std::to_string(asGhost.pid), "uid " + std::to_string(ghost)}}))
      << line;
}

// With one reader the pipe's losses name the last reader that lost lines,
// and how many lost lines before it.
TEST(SplitlogReaderNames, TheLastReaderThatLostLinesIsNamedWithTheOthersCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Harness::PipeDir dir;
  Started run;
  ASSERT_TRUE(Start(dir, run, "1"));
  // The last stays connected to the end, the two before it leave.
  StalledReader readers[3];
  for (int round = 1; round <= 3; ++round) {
    StalledReader& reader = readers[round - 1];
    ASSERT_TRUE(reader.Start(run.smtp, 0));
    ASSERT_TRUE(ProbeUntilTaken(run.server, {&reader}));
    ASSERT_NO_FATAL_FAILURE(Burst(run.server, run.splitlog, round));
    // The next reader is taken only once the writer has let this one go.
    if (round < 3) reader.Stop();
  }
  const pid_t last = readers[2].pid;
  run.server.Close();
  EXPECT_EQ(Harness::WaitExit(run.splitlog), 0);
  std::string line = Harness::ErrorOutput(run.splitlog);
  EXPECT_NE(line.find(" write failed), reader (root, pid " + std::to_string(last) +
                      "), +2 earlier; POP "),
            std::string::npos)
      << line;
}

// The service status names each reader connected now, by its user and
// process, in the order of their places.
TEST(SplitlogReaderNames, TheServiceStatusNamesTheReadersConnectedNow) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  Started run;
  ASSERT_TRUE(Start(dir, run, "2", {"NOTIFY_SOCKET=" + manager.name}));
  StalledReader asRoot, asNobody;
  ASSERT_TRUE(asRoot.Start(run.smtp, 0));
  ASSERT_TRUE(asNobody.Start(run.smtp, nobody->pw_uid));
  const std::string root = "root " + std::to_string(asRoot.pid);
  const std::string other = std::string(nobody->pw_name) + " " + std::to_string(asNobody.pid);
  ASSERT_TRUE(manager.WaitFor("readers: SMTP 2 (")) << AllOf(manager.received);
  const std::string& status = manager.received.back();
  EXPECT_TRUE(status.find("SMTP 2 (" + root + ", " + other + "), POP 0") != std::string::npos ||
              status.find("SMTP 2 (" + other + ", " + root + "), POP 0") != std::string::npos)
      << status;
  asNobody.Stop();
  EXPECT_TRUE(manager.WaitFor("readers: SMTP 1 (" + root + "), POP 0")) << AllOf(manager.received);
  run.server.Close();
  EXPECT_EQ(Harness::WaitExit(run.splitlog), 0);
}

}  // namespace
