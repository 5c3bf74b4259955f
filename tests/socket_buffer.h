#pragma once
// How many copies of a line the kernel takes from the writer of one of the
// pipes before a write would block when their reader does not read: measured
// on a socket pair set up as the pipes' connections are (the smallest send
// buffer). Header-only, for the tests of the channels and of splitlog.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

inline int LinesTheKernelTakes(const std::string& line) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return -1;
  int smallest = 1;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  int lines = 0;
  while (send(ends[0], line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(line.size()))
    ++lines;
  close(ends[0]);
  close(ends[1]);
  return lines;
}
