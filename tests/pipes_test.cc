// Named pipes and the pipe directory as their users meet them: servers and
// clients in this process and in others, killed servers, readers that leave,
// breaks, and directories and names that must be refused.
#include "platform/pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_dir.h"
#include "platform/pipes_own.h"
#include "platform/pipes_testing.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

namespace fs = std::filesystem;

// The file's type and permission bits; 0 when there is none.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < Harness::kLimit * 100; ++i) {
    if (ModeOf(path) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Harness::SpawnOptions Probe(const std::string& mode) {
  Harness::SpawnOptions options;
  options.env = {"KORVEL_PROBE=" + mode};
  return options;
}

TEST(Pipes, AnAbsentPipeIsNotFound) {
  Harness::PipeDir dir;
  Harness::PipeClient client;
  EXPECT_EQ(client.Open("KorvelTransLog"), ERROR_PATH_NOT_FOUND);
}

// promise: pipes.one-reader
TEST(Pipes, HaveOneInstanceAndTakeTheNextClientAfterADisconnect) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"korvelsmtplog", "korvelsmtplog.LCK"}));
  EXPECT_EQ(ModeOf(dir.File("korvelsmtplog")), S_IFSOCK | 0600);
  EXPECT_EQ(ModeOf(dir.File("korvelsmtplog.LCK")), S_IFREG | 0600);

  Harness::PipeClient first, second, third;
  ASSERT_EQ(first.Open("korvelsmtplog"), NO_ERROR);
  // The first client holds the one instance before the server has taken it...
  EXPECT_EQ(second.Open("KorvelSMTPLog"), ERROR_PIPE_BUSY);
  ASSERT_TRUE(server.WaitForClient());
  // ...and after.
  EXPECT_EQ(second.Open("KORVELSMTPLOG"), ERROR_PIPE_BUSY);
  EXPECT_EQ(server.Write("one\r\n"), NO_ERROR);
  EXPECT_TRUE(first.ReadUntil("one\r\n"));
  first.Close();

  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  ASSERT_EQ(third.Open("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(server.Write("two\r\n"), NO_ERROR);
  server.Close();
  EXPECT_TRUE(third.ReadToEnd());
  EXPECT_EQ(third.data, "two\r\n");
  EXPECT_EQ(third.readResult, NO_ERROR);

  EXPECT_EQ(Entries(dir.path), std::vector<std::string>{});
  EXPECT_EQ(second.Open("KorvelSMTPLog"), ERROR_PATH_NOT_FOUND);
}

TEST(Pipes, ASecondServerOfALivePipeIsBusyInAnyProcess) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelPOPLog"), NO_ERROR);
  Harness::PipeServer again;
  EXPECT_EQ(again.Create("korvelpoplog"), ERROR_PIPE_BUSY);

  Harness::Child probe = Harness::Spawn(PROBE, {"KorvelPOPLog"}, dir, Probe("serve:end"));
  EXPECT_EQ(Harness::WaitExit(probe), 0);
  EXPECT_EQ(Harness::Output(probe), "create 231\r\nserving\r\n");

  // Neither failure took anything from the live server.
  Harness::PipeClient client;
  EXPECT_EQ(client.Open("KorvelPOPLog"), NO_ERROR);
}

TEST(Pipes, AKilledServersPipeIsAbsentAndCanBeCreatedAtOnce) {
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.inputPipe = true;
  Harness::Child feed = Harness::Spawn("feedlog", {}, dir, options);
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(Harness::WriteInput(feed, "before\r\n"));
  ASSERT_TRUE(reader.ReadUntil("before\r\n"));

  Harness::Kill(feed, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(feed), Harness::Signalled(SIGKILL));
  EXPECT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(reader.data, "before\r\n");
  // Its files are still there, and count for nothing.
  EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"korveltranslog", "korveltranslog.LCK"}));
  Harness::PipeClient client;
  EXPECT_EQ(client.Open("KorvelTransLog"), ERROR_PATH_NOT_FOUND);

  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  EXPECT_EQ(client.Open("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(server.Write("after\r\n"), NO_ERROR);
  EXPECT_TRUE(client.ReadUntil("after\r\n"));
}

// A client refused at a socket file that nobody listens on tells a pipe
// whose one instance is taken (231, try later) from one that is not there
// (3): a dead server's files, and a new server that has taken them over but
// has not put its own socket in place yet. Only a server with a client holds
// the lock file's second byte.
TEST(Pipes, ARefusedClientIsBusyOnlyWhileTheInstanceIsTaken) {
  struct Case {
    const char* name;
    bool serverLock;
    bool connectedLock;
    APIRET want;
  };
  const Case cases[] = {
      {"a dead server's files", false, false, ERROR_PATH_NOT_FOUND},
      {"a new server over them, before its socket is in place", true, false, ERROR_PATH_NOT_FOUND},
      {"a server whose one instance is taken", true, true, ERROR_PIPE_BUSY},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  dir.File("korveltranslog").c_str());
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
    close(stale);
    int lock = open(dir.File("korveltranslog.LCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0) << c.name;
    for (auto [held, byte] : {std::pair{c.serverLock, kPipeServerLockByte},
                              std::pair{c.connectedLock, kPipeConnectedLockByte}}) {
      if (!held) continue;
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = byte;
      range.l_len = 1;
      ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &range), 0) << c.name;
    }
    Harness::PipeClient client;
    EXPECT_EQ(client.Open("KorvelTransLog"), c.want) << c.name;
    close(lock);
  }
}

// A second reader that comes in the instant after the server has taken the
// first, started by the hook that holds the server there. The hold ends once
// the second reader shows what it made of the pipe: it says it waits, it
// ends, or it got into the listening socket behind the first (where the
// socket's close would cut it off; the test takes it instead).
struct SecondReader {
  const Harness::PipeDir* dir;
  std::string program;
  std::string waiting;  // what it shows while it waits; "" for one that ends
  Harness::Child child;
  bool letIn = false;
};
SecondReader* secondReader = nullptr;

void BringInSecondReader(int listenFd) {
  SecondReader* second = secondReader;
  secondReader = nullptr;
  if (second == nullptr) return;
  second->child = Harness::Spawn(second->program, {"KorvelSMTPLog"}, *second->dir);
  // The socket is closed after the hold, so the test may make it non-blocking.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  WaitUntil([&] {
    int behind = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (behind >= 0) {
      close(behind);
      return second->letIn = true;
    }
    if (second->waiting.empty()) {
      return Harness::WaitExit(second->child, 0) != Harness::kTimedOut;
    }
    return Harness::Output(second->child).find(second->waiting) != std::string::npos;
  });
}

// Two readers racing for one pipe: the one that comes as the server takes
// the other is told busy, never that the data have ended. viewlog then waits
// and reads the next connection; drainlog ends at once, silently, as on a busy
// pipe.
TEST(Pipes, AReaderThatComesAsTheServerTakesAnotherIsToldBusy) {
  struct Case {
    std::string program;
    std::string waiting;
    std::string firstOutput;
    std::string secondOutput;  // of the second connection, for one that waits
  };
  const std::string ending = "*** END OF DATA FROM PIPE ***\r\nFinished.\r\n";
  const std::string getting = "Getting data from pipe \\PIPE\\KorvelSMTPLog\r\n";
  const Case cases[] = {
      {"viewlog", "Waiting for input pipe to be available\r\n", getting + "first\r\r\n" + ending,
       "second\r\r\n" + ending},
      {"drainlog", "", "", ""},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR) << c.program;
    Harness::Child first = Harness::Spawn(c.program, {"KorvelSMTPLog"}, dir);
    SecondReader second{&dir, c.program, c.waiting, {}, false};
    secondReader = &second;
    PipesTesting::SetTakenHook(BringInSecondReader);
    bool taken = server.WaitForClient();
    PipesTesting::SetTakenHook(nullptr);
    secondReader = nullptr;
    ASSERT_TRUE(taken) << c.program;
    EXPECT_FALSE(second.letIn) << c.program << ": the second reader got in behind the first";
    EXPECT_EQ(server.Write("first\r\n"), NO_ERROR) << c.program;
    EXPECT_EQ(server.Disconnect(), NO_ERROR) << c.program;
    EXPECT_EQ(Harness::WaitExit(first), 0) << c.program;
    EXPECT_EQ(first.output, c.firstOutput) << c.program;

    if (!c.waiting.empty()) {
      EXPECT_TRUE(server.WaitForClient()) << c.program << ": the second reader stopped waiting";
      EXPECT_EQ(server.Write("second\r\n"), NO_ERROR) << c.program;
    }
    server.Close();
    EXPECT_EQ(Harness::WaitExit(second.child), 0) << c.program;
    EXPECT_TRUE(second.child.output.ends_with(c.secondOutput)) << c.program << second.child.output;
    EXPECT_EQ(second.child.output.find("END OF DATA"), second.child.output.rfind("END OF DATA"));
    if (!c.waiting.empty()) {
      EXPECT_TRUE(second.child.output.starts_with(getting + c.waiting)) << second.child.output;
    }
  }
}

TEST(Pipes, AWriteAfterTheReaderLeftFailsWithBrokenPipeAndNoSignal) {
  // SIGPIPE at its default would end this test's process.
  signal(SIGPIPE, SIG_DFL);
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::PipeClient client;
  ASSERT_EQ(client.Open("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(server.Write("taken\r\n"), NO_ERROR);
  client.Close();
  EXPECT_EQ(server.Write("lost\r\n"), ERROR_BROKEN_PIPE);

  // A reader in another process that is killed while it reads.
  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  Harness::Child drain = Harness::Spawn("drainlog", {}, dir);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(server.Write("taken\r\n"), NO_ERROR);
  Harness::Kill(drain, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(drain), Harness::Signalled(SIGKILL));
  EXPECT_EQ(server.Write("lost\r\n"), ERROR_BROKEN_PIPE);
}

// The server learns that its client has gone without writing a byte; a
// client that has only shut its sending side still reads, and stays.
TEST(Pipes, APeekTellsTheServerItsStateWithoutAWrite) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  auto state = [&server] {
    std::uint32_t value = 0;
    EXPECT_EQ(PipesTesting::PeekState(server.pipe, &value), NO_ERROR);
    return value;
  };
  EXPECT_EQ(state(), PipesTesting::kListening);

  char path[sizeof(sockaddr_un::sun_path)];
  ASSERT_EQ(PipeSocketPath("\\PIPE\\KorvelSMTPLog", path, sizeof path), NO_ERROR);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(state(), PipesTesting::kConnected);
  ASSERT_EQ(shutdown(client, SHUT_WR), 0);
  EXPECT_EQ(state(), PipesTesting::kConnected);
  close(client);
  EXPECT_EQ(state(), PipesTesting::kClosing);
  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  EXPECT_EQ(state(), PipesTesting::kListening);

  // A reader killed in another process has gone as well.
  Harness::Child drain = Harness::Spawn("drainlog", {"KorvelSMTPLog"}, dir);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(state(), PipesTesting::kConnected);
  Harness::Kill(drain, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(drain), Harness::Signalled(SIGKILL));
  EXPECT_EQ(state(), PipesTesting::kClosing);

  // Only a server's pipe has such a state.
  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  Harness::PipeClient reader;
  ASSERT_EQ(reader.Open("KorvelSMTPLog"), NO_ERROR);
  std::uint32_t value = 0;
  EXPECT_EQ(PipesTesting::PeekState(reader.file, &value), ERROR_INVALID_PARAMETER);
}

TEST(Pipes, AReaderThatStopsReadingHoldsTheWriterBack) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::PipeClient client;
  ASSERT_EQ(client.Open("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());

  constexpr int kLines = 2000;  // 128 KB, well under a socket's usual buffer
  std::string all;
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    char line[65];
    std::snprintf(line, sizeof line, "%04d %-57s\r\n", i, "S a line of the log");
    lines.push_back(line);
    all += line;
  }
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (const std::string& line : lines) {
      if (server.Write(line) != NO_ERROR) return;
      written.fetch_add(1);
    }
  });
  // While nobody reads, the writer soon waits. (A slow machine can only make
  // the count smaller.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(written.load(), kLines / 10);
  EXPECT_TRUE(client.ReadUntil(lines.back()));
  writer.join();
  EXPECT_EQ(written.load(), kLines);
  EXPECT_EQ(client.data, all);
}

// The writer's pacing rests on the smallest send buffer: when the system
// refuses it, the client is let go and the connect fails with the system's
// code. A filter of system calls in a child process makes it refuse.
TEST(Pipes, AClientThatCannotHaveTheSmallestSendBufferIsLetGo) {
  Harness::PipeDir dir;
  auto refuseSendBuffer = [] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_SNDBUF, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOBUFS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  };
  EXPECT_EXIT(
      {
        if (!refuseSendBuffer()) {
          std::fprintf(stderr, "no filter: %s\n", std::strerror(errno));
          _exit(2);
        }
        Harness::PipeServer server;
        Harness::PipeClient client;
        if (server.Create("KorvelSMTPLog") != NO_ERROR || client.Open("KorvelSMTPLog") != NO_ERROR)
          _exit(3);
        APIRET rc = DosConnectNPipe(server.pipe);
        bool letGo = client.ReadToEnd() && client.data.empty();
        std::fprintf(stderr, "connect %u, let go %d\n", static_cast<unsigned>(rc), letGo);
        server.Close();
        client.Close();
        _exit(rc == ERROR_NOT_ENOUGH_MEMORY && letGo ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "connect 8, let go 1");
}

// A pipe made with an outbound size gives each client a send buffer that
// takes that many bytes at once; without one, the smallest, which takes a
// few lines.
TEST(Pipes, AnOutboundSizeIsWhatEachClientsSendBufferTakesAtOnce) {
  struct Case {
    std::uint32_t outBufferSize;
    bool takesAll;
  };
  const Case cases[] = {{0, false}, {65536, true}};
  const std::string text(65536, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outBufferSize);
    Harness::PipeDir dir;
    HPIPE pipe = 0;
    ASSERT_EQ(DosCreateNPipe("\\PIPE\\KorvelStats", &pipe, NP_ACCESS_OUTBOUND, NP_WAIT | 1,
                             c.outBufferSize, 0, 0),
              NO_ERROR);
    Harness::PipeClient client;
    ASSERT_EQ(client.Open("KorvelStats"), NO_ERROR);
    ASSERT_EQ(DosConnectNPipe(pipe), NO_ERROR);
    PipeBuffer whole{text.data(), static_cast<std::uint32_t>(text.size())};
    std::uint32_t sent = 0;
    EXPECT_EQ(PipeWriteNoWait(pipe, &whole, 1, &sent), NO_ERROR);
    if (c.takesAll) {
      EXPECT_EQ(sent, text.size());
    } else {
      EXPECT_LT(sent, 16384u);
    }
    DosClose(pipe);
    EXPECT_TRUE(client.ReadToEnd());
    EXPECT_EQ(client.data.size(), sent);
  }
}

// A server that ends its output: the client reads the end right after the
// text; the server waits until the client has gone, or for the time given,
// and what it sent stays the client's to read after the disconnection.
TEST(Pipes, EndingTheOutputGivesTheEndAtOnceAndWaitsForTheClientToGo) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelStats"), NO_ERROR);
  EXPECT_EQ(PipeEndOutput(server.pipe, 0), ERROR_PIPE_NOT_CONNECTED);

  Harness::PipeClient reading;
  ASSERT_EQ(reading.Open("KorvelStats"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write("counts\n"), NO_ERROR);
  std::future<APIRET> ended = std::async(std::launch::async, [&] {
    return PipeEndOutput(server.pipe, static_cast<std::uint32_t>(Harness::kLimit * 1000));
  });
  EXPECT_TRUE(reading.ReadToEnd());
  EXPECT_EQ(reading.data, "counts\n");
  EXPECT_EQ(reading.readResult, NO_ERROR);
  reading.Close();
  EXPECT_EQ(ended.get(), NO_ERROR);
  EXPECT_EQ(server.Disconnect(), NO_ERROR);

  Harness::PipeClient staying;
  ASSERT_EQ(staying.Open("KorvelStats"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write("more counts\n"), NO_ERROR);
  EXPECT_EQ(PipeEndOutput(server.pipe, 50), ERROR_TIMEOUT);
  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  EXPECT_TRUE(staying.ReadToEnd());
  EXPECT_EQ(staying.data, "more counts\n");
  EXPECT_EQ(staying.readResult, NO_ERROR);
}

// A client's request goes whole to a server that reads it, is refused for a
// handle that is no client or a length over the limit, and fails without a
// signal once the server has gone.
TEST(Pipes, AClientsRequestGoesWholeOrFailsWithoutASignal) {
  // SIGPIPE at its default would end this test's process.
  signal(SIGPIPE, SIG_DFL);
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::PipeClient client;
  ASSERT_EQ(client.Open("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());

  const std::string longest =
      "BACKLOG ALL AFTER " + std::string(kPipeRequestLimit - 19, '7') + "\n";
  ASSERT_EQ(longest.size(), kPipeRequestLimit);
  EXPECT_EQ(PipeSendRequest(client.file, longest.data(), kPipeRequestLimit), NO_ERROR);
  ASSERT_TRUE(server.ReadFromClient());
  EXPECT_EQ(server.fromClient, longest);

  const std::string over = longest + "\n";
  struct Case {
    const char* what;
    HFILE file;
    std::uint32_t length;
  };
  const Case refused[] = {
      {"the server's own handle", server.pipe, 11},
      {"a handle never given", client.file + 1000, 11},
      {"a length over the limit", client.file, kPipeRequestLimit + 1},
  };
  for (const Case& c : refused)
    EXPECT_EQ(PipeSendRequest(c.file, over.data(), c.length), ERROR_INVALID_PARAMETER) << c.what;

  // The server still reads what its client writes after it has ended its
  // own output; once it has let the client go, a request fails.
  ASSERT_EQ(PipeEndOutput(server.pipe, 0), ERROR_TIMEOUT);
  EXPECT_EQ(PipeSendRequest(client.file, "BACKLOG 20\n", 11), NO_ERROR);
  server.fromClient.clear();
  ASSERT_TRUE(server.ReadFromClient());
  EXPECT_EQ(server.fromClient, "BACKLOG 20\n");
  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  EXPECT_EQ(PipeSendRequest(client.file, "BACKLOG 20\n", 11), ERROR_BROKEN_PIPE);
  client.Close();

  // A server process that has died.
  Harness::SpawnOptions waiting;
  waiting.inputPipe = true;
  Harness::Child feed = Harness::Spawn("feedlog", {"KorvelPOPLog"}, dir, waiting);
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelPOPLog"), NO_ERROR);
  Harness::Kill(feed, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(feed), Harness::Signalled(SIGKILL));
  EXPECT_EQ(PipeSendRequest(reader.file, "BACKLOG 1\n", 10), ERROR_BROKEN_PIPE);
}

// A client's request line as the server reads it: up to its LF and no
// further, whichever way it comes, and never past the time or the size
// given. Each piece after the first is sent only once the server has taken
// the one before, so that a request split over two sends really is.
TEST(Pipes, AClientsRequestIsReadToItsLineEndWithinTheTimeAndSize) {
  enum class End { kStays, kShutsSending, kCloses };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    End end;
    std::uint32_t size;
    std::uint32_t milliseconds;
    APIRET want;
    std::string wantText;
    std::string leftUnread;
  };
  const std::uint32_t kLong = static_cast<std::uint32_t>(Harness::kLimit * 1000);
  const Case cases[] = {
      {"LF", {"BACKLOG 5\nmore"}, End::kStays, 64, kLong, NO_ERROR, "BACKLOG 5\n", "more"},
      {"CR LF", {"BACKLOG ALL\r\n"}, End::kStays, 64, kLong, NO_ERROR, "BACKLOG ALL\r\n", ""},
      {"two sends", {"BACK", "LOG 7\n"}, End::kStays, 64, kLong, NO_ERROR, "BACKLOG 7\n", ""},
      {"nothing sent", {}, End::kStays, 64, 50, ERROR_TIMEOUT, "", ""},
      {"no line end in time", {"BACKLOG"}, End::kStays, 64, 50, ERROR_TIMEOUT, "BACKLOG", ""},
      {"sending side shut",
       {"BACKLOG 3"},
       End::kShutsSending,
       64,
       kLong,
       NO_ERROR,
       "BACKLOG 3",
       ""},
      {"client gone", {"BACK"}, End::kCloses, 64, kLong, NO_ERROR, "BACK", ""},
      {"overlong",
       {std::string(100, 'x') + "\n"},
       End::kStays,
       64,
       kLong,
       NO_ERROR,
       std::string(64, 'x'),
       std::string(36, 'x') + "\n"},
  };
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  char buffer[128];
  std::uint32_t actual = 7;
  EXPECT_EQ(PipeReadRequest(server.pipe, buffer, 64, 0, &actual), ERROR_PIPE_NOT_CONNECTED);
  EXPECT_EQ(actual, 0u);
  for (const Case& c : cases) {
    Harness::SocketReader client;
    ASSERT_TRUE(client.Connect("KorvelSMTPLog")) << c.name;
    ASSERT_TRUE(server.WaitForClient()) << c.name;
    auto sendPiece = [&](const std::string& piece) {
      ASSERT_EQ(send(client.fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(piece.size()))
          << c.name;
    };
    if (!c.pieces.empty()) sendPiece(c.pieces[0]);
    if (c.end == End::kShutsSending) shutdown(client.fd, SHUT_WR);
    if (c.end == End::kCloses) client.Close();
    auto start = std::chrono::steady_clock::now();
    std::future<APIRET> read = std::async(std::launch::async, [&] {
      return PipeReadRequest(server.pipe, buffer, c.size, c.milliseconds, &actual);
    });
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      // The send queue empties as the server takes what was sent.
      EXPECT_TRUE(WaitUntil([&] {
        int queued = 0;
        return ioctl(client.fd, SIOCOUTQ, &queued) == 0 && queued == 0;
      })) << c.name;
      sendPiece(c.pieces[i]);
    }
    EXPECT_EQ(read.get(), c.want) << c.name;
    EXPECT_EQ(std::string(buffer, actual), c.wantText) << c.name;
    if (c.want == ERROR_TIMEOUT) {
      EXPECT_GE(MillisecondsSince(start), c.milliseconds) << c.name;
    }
    // What came after the request waits for whoever reads on.
    if (c.end == End::kStays) {
      EXPECT_EQ(PipeReadRequest(server.pipe, buffer, sizeof buffer, 20, &actual),
                !c.leftUnread.empty() && c.leftUnread.back() == '\n' ? NO_ERROR : ERROR_TIMEOUT)
          << c.name;
      EXPECT_EQ(std::string(buffer, actual), c.leftUnread) << c.name;
    }
    EXPECT_EQ(server.Disconnect(), NO_ERROR) << c.name;
  }

  // Only a server pipe's client is read from.
  Harness::PipeClient reader;
  ASSERT_EQ(reader.Open("KorvelSMTPLog"), NO_ERROR);
  EXPECT_EQ(PipeReadRequest(reader.file, buffer, 64, 0, &actual), ERROR_INVALID_PARAMETER);
}

TEST(Pipes, AfterABreakNoReadWaits) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::Child probe = Harness::Spawn(PROBE, {"KorvelSMTPLog"}, dir, Probe("read-break"));
  ASSERT_TRUE(server.WaitForClient());
  // Whether this break lands before the read begins or during it, the read
  // must fail with 95.
  ASSERT_TRUE(Harness::WaitForOutput(probe, "reading\r\n"));
  Harness::Kill(probe, SIGINT);
  // A break stays in force: a later read with nothing to read fails at once
  // rather than holding a program that was asked to stop.
  EXPECT_EQ(Harness::WaitExit(probe), 0);
  EXPECT_EQ(Harness::Output(probe),
            "open 0\r\nfirst 95\r\nreading\r\nsecond 95\r\nthird 95\r\nbytes 0\r\n");
}

// A break that lands once the read has looked at the break count, but before
// its recv blocks, cuts no recv short by itself: the read must still end at
// once, with 95, rather than wait on a pipe where nothing comes.
TEST(Pipes, ABreakJustBeforeTheReadBlocksEndsItAtOnce) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::Child probe = Harness::Spawn(PROBE, {"KorvelSMTPLog"}, dir, Probe("read-break-at-recv"));
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(Harness::WaitExit(probe), 0) << "the read waited after the break";
  EXPECT_EQ(Harness::Output(probe), "open 0\r\nread 95\r\nbreaks 1\r\n");
}

TEST(Pipes, DisappearWhenTheirServerEnds) {
  struct Case {
    const char* mode;
    int status;
  };
  const Case cases[] = {{"serve:end", 0}, {"serve:stop", 9}};
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child probe = Harness::Spawn(PROBE, {"KorvelSMTPLog"}, dir, Probe(c.mode));
    EXPECT_EQ(Harness::WaitExit(probe), c.status) << c.mode;
    EXPECT_TRUE(Harness::Output(probe).starts_with("create 0\r\nserving\r\n")) << c.mode;
    EXPECT_EQ(Entries(dir.path), std::vector<std::string>{}) << c.mode;
  }

  // The error stop of a break, in a real server.
  Harness::SpawnOptions options;
  options.inputPipe = true;
  Harness::Child feed = Harness::Spawn("feedlog", {}, dir, options);
  ASSERT_TRUE(WaitForFile(dir.File("korveltranslog")));
  Harness::Kill(feed, SIGINT);
  EXPECT_EQ(Harness::WaitExit(feed), 9);
  EXPECT_EQ(Harness::Output(feed), "Program stopped: error 21 (user break)\r\n");
  EXPECT_EQ(Entries(dir.path), std::vector<std::string>{});
}

TEST(Pipes, AnotherUserCannotOpenThem) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Harness::PipeDir dir;
  // Others may pass through the directory, so only the socket's own mode
  // keeps them out.
  ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    HFILE file = 0;
    std::uint32_t action = 0;
    _exit(static_cast<int>(DosOpen("\\PIPE\\KorvelSMTPLog", &file, &action, 0, FILE_NORMAL,
                                   OPEN_ACTION_OPEN_IF_EXISTS, OPEN_SHARE_DENYNONE, nullptr)));
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST(Pipes, NamesThatCouldLeaveTheDirectoryOrDoNotFitAreRefused) {
  Harness::PipeDir dir;
  // The longest name whose socket file, and the swap file beside it
  // (".NEW"), fits a socket address of 108 characters with its NUL.
  std::string longest(108 - 5 - dir.path.size() - 1, 'n');
  struct Case {
    std::string path;
    APIRET want;
  };
  const Case cases[] = {
      {"\\PIPE\\", ERROR_INVALID_NAME},
      {"\\PIPE\\.", ERROR_INVALID_NAME},
      {"\\PIPE\\..", ERROR_INVALID_NAME},
      {"\\PIPE\\../escaped", ERROR_INVALID_NAME},
      {"\\PIPE\\a/b", ERROR_INVALID_NAME},
      {"\\PIPE\\/tmp/escaped", ERROR_INVALID_NAME},
      {"\\FILE\\x", ERROR_INVALID_NAME},
      {"PIPE\\x", ERROR_INVALID_NAME},
      {"\\PIPE\\" + longest + "n", ERROR_NAME_TOO_LONG},
      {"\\PIPE\\" + std::string(300, 'n'), ERROR_NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    HPIPE pipe = 0;
    HFILE file = 0;
    std::uint32_t action = 0;
    EXPECT_EQ(DosCreateNPipe(c.path.c_str(), &pipe, NP_ACCESS_OUTBOUND, NP_WAIT | 1, 0, 4096, 0),
              c.want)
        << c.path;
    EXPECT_EQ(DosOpen(c.path.c_str(), &file, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYNONE, nullptr),
              c.want)
        << c.path;
  }
  EXPECT_EQ(Entries(dir.path), std::vector<std::string>{});
  EXPECT_EQ(ModeOf(dir.path + "/../escaped"), 0u);

  // The longest name works, and "\PIPE\" is matched in any case.
  Harness::PipeServer server;
  ASSERT_EQ(server.Create(longest), NO_ERROR);
  HFILE file = 0;
  std::uint32_t action = 0;
  EXPECT_EQ(DosOpen(("\\pipe\\" + longest).c_str(), &file, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS, OPEN_SHARE_DENYNONE, nullptr),
            NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
}

// The pipe directory, set up by each case inside a private base directory.
class PipeDirectories : public testing::Test {
 protected:
  // What creating a pipe and opening an absent one give.
  struct Results {
    APIRET create;
    APIRET open;
    bool operator==(const Results&) const = default;
  };
  static Results Try() {
    Results results{};
    HPIPE pipe = 0;
    results.create =
        DosCreateNPipe("\\PIPE\\KorvelSMTPLog", &pipe, NP_ACCESS_OUTBOUND, NP_WAIT | 1, 0, 4096, 0);
    if (results.create == NO_ERROR) DosClose(pipe);
    HFILE file = 0;
    std::uint32_t action = 0;
    results.open = DosOpen("\\PIPE\\KorvelPOPLog", &file, &action, 0, FILE_NORMAL,
                           OPEN_ACTION_OPEN_IF_EXISTS, OPEN_SHARE_DENYNONE, nullptr);
    return results;
  }
  std::string Dir(const std::string& name, mode_t mode) {
    std::string path = base.File(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  static void Configure(const std::string& path) { setenv("KORVEL_PIPE_DIR", path.c_str(), 1); }
  static void UseDefault(const std::string& runtime) {
    unsetenv("KORVEL_PIPE_DIR");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  Harness::PipeDir base;
  const Results kUsable{NO_ERROR, ERROR_PATH_NOT_FOUND};
  const Results kRefused{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED};
  const Results kMissing{ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND};
};

// promise: pipes.directory-rule
TEST_F(PipeDirectories, AConfiguredOneIsUsedUnlessOthersCouldMeddle) {
  std::ofstream(base.File("file")) << "not a directory";
  Configure(base.File("file"));
  EXPECT_EQ(Try(), kRefused) << "a file";
  struct Case {
    const char* name;
    mode_t mode;
    bool usable;
  };
  const Case cases[] = {
      {"others may write, no sticky bit", 0777, false},
      {"others may write, sticky bit", 01777, true},
      {"the group may write", 0770, false},
      {"the group may write, set-group-id", 02770, false},
      {"the group may write, sticky bit", 01770, true},
      {"open to the group for reading", 0750, true},
  };
  for (const Case& c : cases) {
    Configure(Dir(c.name, c.mode));
    EXPECT_EQ(Try(), c.usable ? kUsable : kRefused) << c.name;
  }
  Configure(base.File("none"));
  EXPECT_EQ(Try(), kMissing) << "missing";
  // A configured directory is not created.
  EXPECT_EQ(ModeOf(base.File("none")), 0u);
}

// Another user's directory is one to share when nobody but its owner can
// write there: a member of its group reads its pipes, and root serves them.
TEST_F(PipeDirectories, AnotherUsersIsUsedOnlyWhenNoneButThemCanWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  struct Case {
    mode_t mode;
    bool usable;
  };
  const Case cases[] = {{0700, true},  {0750, true},   {0755, true},
                        {0770, false}, {01777, false}, {01770, false}};
  for (const Case& c : cases) {
    std::string theirs = Dir("theirs-" + std::to_string(c.mode), c.mode);
    ASSERT_EQ(chown(theirs.c_str(), 12345, 12345), 0);
    Configure(theirs);
    EXPECT_EQ(Try(), c.usable ? kUsable : kRefused) << std::oct << c.mode;
  }
}

// A pipe's socket and lock file are for the directory's group too when it is
// open to them (the group may read and pass through), and then belong to
// that group; otherwise they are the owner's alone, whatever the umask.
// promise: pipes.owner-only
TEST_F(PipeDirectories, APipesFilesAreForTheGroupOfADirectoryOpenToIt) {
  struct Case {
    mode_t directory;
    mode_t umask;
    mode_t socket;
    mode_t lock;
  };
  const Case cases[] = {
      {0700, 022, 0600, 0600}, {0700, 0, 0600, 0600},   {0710, 022, 0600, 0600},
      {0750, 022, 0660, 0640}, {0750, 077, 0660, 0640}, {01777, 0, 0660, 0640},
  };
  for (const Case& c : cases) {
    std::string dir =
        Dir("modes-" + std::to_string(c.directory) + "-" + std::to_string(c.umask), c.directory);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir.c_str(), 0, 12345), 0);
    }
    Configure(dir);
    mode_t old = umask(c.umask);
    Harness::PipeServer server;
    APIRET rc = server.Create("KorvelSMTPLog");
    umask(old);
    ASSERT_EQ(rc, NO_ERROR);
    std::string where =
        "directory " + std::to_string(c.directory) + ", umask " + std::to_string(c.umask);
    EXPECT_EQ(ModeOf(dir + "/korvelsmtplog"), S_IFSOCK | c.socket) << where;
    EXPECT_EQ(ModeOf(dir + "/korvelsmtplog.LCK"), S_IFREG | c.lock) << where;
    struct stat socket;
    if (geteuid() == 0 && (c.socket & 070) != 0 &&
        lstat((dir + "/korvelsmtplog").c_str(), &socket) == 0) {
      EXPECT_EQ(socket.st_gid, 12345u) << where;
    }
  }
}

// What stands at a pipe's paths is never followed if it is a link, nor
// waited on if it is a FIFO: a client and a server are both refused (5).
// promise: pipes.stranger-fifo
TEST_F(PipeDirectories, ALinkOrAFifoAtAPipesPathsIsRefused) {
  Harness::PipeDir elsewhere;
  Configure(elsewhere.path);
  Harness::PipeServer served;
  ASSERT_EQ(served.Create("KorvelSMTPLog"), NO_ERROR);
  std::string dir = Dir("planted", 0700);
  Configure(dir);
  auto deadSocket = [&dir] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/korvelsmtplog", dir.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
  };
  struct Case {
    const char* name;
    std::function<bool()> plant;
    APIRET open;
    APIRET create;
  };
  const std::string socket = dir + "/korvelsmtplog";
  const std::string lock = socket + ".LCK";
  const Case cases[] = {
      {"a link to a served pipe as the socket",
       [&] { return symlink(elsewhere.File("korvelsmtplog").c_str(), socket.c_str()) == 0; },
       ERROR_ACCESS_DENIED, NO_ERROR},
      {"a dead socket and a FIFO as its lock file",
       [&] { return deadSocket() && mkfifo(lock.c_str(), 0600) == 0; }, ERROR_ACCESS_DENIED,
       ERROR_ACCESS_DENIED},
      {"a dead socket and a link as its lock file",
       [&] {
         return deadSocket() &&
                symlink(elsewhere.File("korvelsmtplog.LCK").c_str(), lock.c_str()) == 0;
       },
       ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.plant()) << c.name;
    HFILE file = 0;
    std::uint32_t action = 0;
    EXPECT_EQ(DosOpen("\\PIPE\\KorvelSMTPLog", &file, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS, OPEN_SHARE_DENYNONE, nullptr),
              c.open)
        << c.name;
    if (c.open == NO_ERROR) DosClose(file);
    HPIPE pipe = 0;
    EXPECT_EQ(
        DosCreateNPipe("\\PIPE\\KorvelSMTPLog", &pipe, NP_ACCESS_OUTBOUND, NP_WAIT | 1, 0, 4096, 0),
        c.create)
        << c.name;
    if (c.create == NO_ERROR) DosClose(pipe);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  }
  EXPECT_FALSE(served.WaitForClient(0.2)) << "a client went through a link";
}

// promise: pipes.directory-rule
TEST_F(PipeDirectories, TheDefaultIsCreatedPrivateAndMustStaySo) {
  UseDefault(Dir("run", 0700));
  EXPECT_EQ(Try(), kUsable);
  EXPECT_EQ(ModeOf(base.File("run/korvel")), S_IFDIR | 0700);
  ASSERT_EQ(chmod(base.File("run/korvel").c_str(), 0750), 0);
  EXPECT_EQ(Try(), kRefused) << "open to the group";

  // A link in its place could be turned elsewhere after the check.
  Dir("run2", 0700);
  std::string target = Dir("target", 0700);
  ASSERT_EQ(symlink(target.c_str(), base.File("run2/korvel").c_str()), 0);
  UseDefault(base.File("run2"));
  EXPECT_EQ(Try(), kRefused) << "a symbolic link";

  UseDefault(base.File("nowhere"));
  EXPECT_EQ(Try(), kMissing) << "no runtime directory";
}

}  // namespace
