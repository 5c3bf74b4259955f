// Preloaded into a program (LD_PRELOAD): stops it the moment it has sent a
// service manager READY=1, so that a test sees what holds at that instant
// and lets it go on (SIGCONT) when it has looked.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>

extern "C" ssize_t sendto(int fd, const void* bytes, size_t length, int flags, const sockaddr* to,
                          socklen_t toLength) {
  using Send = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static Send send = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendto"));
  ssize_t sent = send(fd, bytes, length, flags, to, toLength);
  if (sent > 0 && memmem(bytes, length, "READY=1", 7) != nullptr) raise(SIGSTOP);
  return sent;
}
