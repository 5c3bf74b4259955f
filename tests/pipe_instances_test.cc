// The server end of a pipe with several instances, and the wait of a writer
// that sleeps until it is woken or its client hangs up: the OS layer's calls
// on real sockets in a private pipe directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_dir.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "tests/harness.h"

namespace {

constexpr char kPath[] = "\\PIPE\\KorvelSMTPLog";
constexpr std::uint32_t kMode = NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE;

APIRET Create(HPIPE& pipe, std::uint32_t instances) {
  return DosCreateNPipe(kPath, &pipe, NP_ACCESS_OUTBOUND, kMode | instances, 0, 4096, 0);
}

// A client that connects to the pipe's socket itself, so that the test can
// shut one side of it.
int RawClient() {
  char path[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(kPath, path, sizeof path) != NO_ERROR) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

template <typename T>
bool Ready(std::future<T>& result, double seconds = Harness::kLimit) {
  return result.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

// Three instances: three clients at once, each with an instance of its
// own; the fourth is busy until one leaves; a fourth instance cannot be
// made, nor the pipe by another process.
TEST(PipeInstances, AsManyClientsAsInstancesAndTheNextIsBusy) {
  Harness::PipeDir dir;
  HPIPE pipes[3];
  for (HPIPE& pipe : pipes) ASSERT_EQ(Create(pipe, 3), NO_ERROR);
  HPIPE extra = 0;
  EXPECT_EQ(Create(extra, 3), ERROR_PIPE_BUSY);
  Harness::SpawnOptions options;
  options.input = "";
  options.captureErrors = true;
  Harness::Child other = Harness::Spawn("feedlog", {"KorvelSMTPLog"}, dir, options);
  EXPECT_EQ(Harness::WaitExit(other), 1);
  EXPECT_NE(Harness::ErrorOutput(other).find("(error 231)"), std::string::npos);

  std::vector<std::future<APIRET>> connects;
  for (HPIPE pipe : pipes)
    connects.push_back(std::async(std::launch::async, [pipe] { return DosConnectNPipe(pipe); }));
  Harness::PipeClient clients[3];
  for (Harness::PipeClient& client : clients) {
    // A client refused while another waits to be taken is told 3 (busy only
    // once every instance is taken) and tries again, as the programs do.
    APIRET opened = ERROR_PIPE_BUSY;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((opened == ERROR_PIPE_BUSY || opened == ERROR_PATH_NOT_FOUND) &&
           std::chrono::steady_clock::now() < limit) {
      opened = client.Open("KorvelSMTPLog");
      if (opened != NO_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(opened, NO_ERROR);
  }
  for (auto& connect : connects) {
    ASSERT_TRUE(Ready(connect));
    EXPECT_EQ(connect.get(), NO_ERROR);
  }
  Harness::PipeClient fourth;
  EXPECT_EQ(fourth.Open("KorvelSMTPLog"), ERROR_PIPE_BUSY);

  // Each instance writes to its own client.
  for (int i = 0; i < 3; ++i) {
    std::string line = "for instance " + std::to_string(i) + "\r\n";
    std::uint32_t written = 0;
    ASSERT_EQ(DosWrite(pipes[i], line.data(), line.size(), &written), NO_ERROR);
  }
  std::vector<std::string> got;
  for (Harness::PipeClient& client : clients) {
    ASSERT_TRUE(client.ReadUntil("\r\n"));
    got.push_back(client.data);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"for instance 0\r\n", "for instance 1\r\n",
                                           "for instance 2\r\n"}));

  // One leaves; its instance takes the next client.
  clients[1].Close();
  int left = -1;
  for (int i = 0; i < 3 && left < 0; ++i) {
    if (got[1] == "for instance " + std::to_string(i) + "\r\n") left = i;
  }
  ASSERT_GE(left, 0);
  EXPECT_EQ(DosDisConnectNPipe(pipes[left]), NO_ERROR);
  std::future<APIRET> again =
      std::async(std::launch::async, [&] { return DosConnectNPipe(pipes[left]); });
  ASSERT_EQ(fourth.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(Ready(again));
  EXPECT_EQ(again.get(), NO_ERROR);

  for (int i = 2; i >= 0; --i) EXPECT_EQ(DosClose(pipes[i]), NO_ERROR);
  Harness::PipeClient late;
  EXPECT_EQ(late.Open("KorvelSMTPLog"), ERROR_PATH_NOT_FOUND);
}

// The writer's wait ends when it is woken, a wake that came first included,
// and when its client hangs up; a client that only shuts its sending side
// stays and does not end it.
TEST(PipeInstances, AWriterSleepsUntilWokenOrItsClientHangsUp) {
  Harness::PipeDir dir;
  HPIPE pipe = 0;
  ASSERT_EQ(Create(pipe, 1), NO_ERROR);
  EXPECT_EQ(PipeWaitWake(pipe), ERROR_PIPE_NOT_CONNECTED);
  int client = RawClient();
  ASSERT_GE(client, 0);
  ASSERT_EQ(DosConnectNPipe(pipe), NO_ERROR);

  EXPECT_EQ(PipeWake(pipe), NO_ERROR);
  EXPECT_EQ(PipeWake(pipe), NO_ERROR);
  EXPECT_EQ(PipeWaitWake(pipe), NO_ERROR);  // the two wakes before it, once

  std::future<APIRET> waiting =
      std::async(std::launch::async, [pipe] { return PipeWaitWake(pipe); });
  EXPECT_FALSE(Ready(waiting, 0.2)) << "the wait ended with nothing to wake it";
  ASSERT_EQ(shutdown(client, SHUT_WR), 0);
  EXPECT_FALSE(Ready(waiting, 0.2)) << "a client that still reads counted as gone";
  EXPECT_EQ(PipeWake(pipe), NO_ERROR);
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(waiting.get(), NO_ERROR);

  waiting = std::async(std::launch::async, [pipe] { return PipeWaitWake(pipe); });
  close(client);
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(waiting.get(), ERROR_BROKEN_PIPE);

  // A wake left over from the client that went is not the next one's.
  EXPECT_EQ(PipeWake(pipe), NO_ERROR);
  EXPECT_EQ(DosDisConnectNPipe(pipe), NO_ERROR);
  client = RawClient();
  ASSERT_GE(client, 0);
  ASSERT_EQ(DosConnectNPipe(pipe), NO_ERROR);
  waiting = std::async(std::launch::async, [pipe] { return PipeWaitWake(pipe); });
  EXPECT_FALSE(Ready(waiting, 0.2)) << "a wake for the client before counted";
  EXPECT_EQ(PipeWake(pipe), NO_ERROR);
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(waiting.get(), NO_ERROR);
  close(client);
  EXPECT_EQ(DosClose(pipe), NO_ERROR);
}

}  // namespace
