// A client that storms a pipe, as any member of the pipe directory's group
// could: it connects to the pipe's socket and closes at once, over and over,
// in a tight loop, until its standard input ends (a minute at most). It
// writes "storming" once a connection has been taken, and at the end how
// many were: "1234 connections".
//
//   connect_storm PIPE-NAME
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pipe_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLongest = std::chrono::minutes(1);
// Standard input is looked at once every so many tries.
constexpr unsigned kTriesBetweenLooks = 64;

bool InputEnded() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return poll(&input, 1, 0) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: connect_storm PIPE-NAME\n");
    return 2;
  }
  std::string pipePath = std::string(kPipePrefix) + argv[1];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (PipeSocketPath(pipePath.c_str(), address.sun_path, sizeof address.sun_path) != 0) {
    std::fprintf(stderr, "connect_storm: no socket for %s\n", pipePath.c_str());
    return 2;
  }
  Clock::time_point end = Clock::now() + kLongest;
  unsigned long connections = 0;
  for (unsigned tries = 0;; ++tries) {
    if (tries % kTriesBetweenLooks == 0 && (InputEnded() || Clock::now() > end)) break;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Refused while the pipe is busy or between its listening sockets: try
    // again at once.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ++connections == 1) {
      std::printf("storming\n");
      std::fflush(stdout);
    }
    close(fd);
  }
  std::printf("%lu connections\n", connections);
  return 0;
}
