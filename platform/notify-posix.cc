#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/notify.h"

namespace Notify {

namespace {

// Filled once by Initialize; a length of 0 means that nothing is sent.
sockaddr_un address;
socklen_t addressLength = 0;

}  // namespace

void Initialize() {
  addressLength = 0;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  std::size_t length = std::strlen(name);
  if (length < 2 || length > sizeof address.sun_path) return;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  // An abstract name is counted by its length, not ended by a NUL.
  if (name[0] == '@') address.sun_path[0] = '\0';
  addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

void Send(const char* state) {
  if (addressLength == 0) return;
  int savedErrno = errno;  // a signal handler's send leaves errno as it found it
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errno = savedErrno;
    return;
  }
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
  while (sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, to, addressLength) < 0 &&
         errno == EINTR) {
  }
  close(fd);
  errno = savedErrno;
}

}  // namespace Notify
