#pragma once
// The service manager's end of $NOTIFY_SOCKET, served in the test's own
// process as systemd serves it: a datagram socket at a path, or at an
// abstract name (written with a leading '@', as $NOTIFY_SOCKET writes it).
// A test may fill its queue as a manager that reads nothing leaves it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"

struct NotifySocket {
  explicit NotifySocket(const std::string& name) : name(name) {
    if (name.size() >= sizeof address.sun_path) {
      ADD_FAILURE() << "socket name too long: " << name;
      return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
      ADD_FAILURE() << "cannot serve " << name << ": " << std::strerror(errno);
  }
  ~NotifySocket() {
    if (fd >= 0) close(fd);
    if (name[0] == '/') unlink(name.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // What the test sends to fill the queue; no program sends it.
  static constexpr const char* kFiller = "X_KORVEL_TEST_FILLER=1";

  // Sends fillers from a socket of the test's own, each without waiting,
  // until the kernel refuses one: from then on every sender finds the queue
  // full until this socket reads. The number sent, 0 when none could be.
  int Fill() {
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sender < 0) return 0;
    int sent = 0;
    while (sendto(sender, kFiller, std::strlen(kFiller), 0,
                  reinterpret_cast<const sockaddr*>(&address), length) >= 0)
      ++sent;
    if (errno != EAGAIN) ADD_FAILURE() << "filling " << name << ": " << std::strerror(errno);
    close(sender);
    filled += sent;
    return sent;
  }

  // The next datagram of the program's, kept in `received`; "" when none
  // came in time. Fillers on the way are taken and counted, not kept.
  std::string Next(double seconds = Harness::kLimit) {
    auto limit = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) != 1) return "";
      char text[4096];
      ssize_t n = recv(fd, text, sizeof text, 0);
      if (n <= 0) return "";
      std::string message(text, static_cast<std::size_t>(n));
      if (message == kFiller) {
        ++fillersTaken;
        continue;
      }
      received.push_back(message);
      return message;
    }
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
  sockaddr_un address{};
  socklen_t length = 0;
  int fd = -1;
  int filled = 0;        // fillers sent so far
  int fillersTaken = 0;  // and read back
  std::vector<std::string> received;
};

// The datagrams, one a line, for messages.
inline std::string AllOf(const std::vector<std::string>& messages) {
  std::string all;
  for (const std::string& message : messages) all += "[" + message + "]\n";
  return all;
}
