#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/internal.h"
#include "platform/pipe_dir.h"
#include "platform/pipe_files.h"
#include "platform/pipe_handles.h"
#include "platform/pipe_wait.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/pipes_testing.h"
#include "platform/process.h"

// The client end of a pipe: a socket connected to the server's.
using PipeHandles::Slot;
using PipeWait::WaitFor;

namespace {
constexpr std::uint32_t FILE_EXISTED = 1;
}  // namespace

void (*PipesTesting::beforeBlockingRecv)() = nullptr;

// The flags and mode are those the readers pass: a client never creates a pipe.
APIRET DosOpen(const char* name, HFILE* file, std::uint32_t* action, std::uint32_t, std::uint32_t,
               std::uint32_t, std::uint32_t, void*) {
  char socketPath[kSocketPathSize];
  APIRET rc = PipeSocketPath(name, socketPath, sizeof socketPath);
  if (rc != NO_ERROR) return rc;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ResultFromErrno(errno);
  int error = PipeFiles::Connect(fd, socketPath);
  if (error != 0) {
    close(fd);
    if (error != ECONNREFUSED) return ResultFromErrno(error, FailedCall::kConnect);
    // Refused: the lock file tells whether the one instance is taken.
    char lockPath[PipeHandles::kSidePathSize];
    std::snprintf(lockPath, sizeof lockPath, "%s%s", socketPath, kPipeLockSuffix);
    return PipeFiles::TestLock(lockPath, socketPath);
  }
  if (!PipeFiles::Trusted(fd, socketPath)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return ResultFromErrno(errno);
  }
  int index = PipeHandles::Allocate(false);
  if (index < 0) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  PipeHandles::At(index).fd = fd;
  *file = PipeHandles::HandleOf(index);
  if (action != nullptr) *action = FILE_EXISTED;
  return NO_ERROR;
}

// One blocking recv. On a thread that takes breaks the socket is named to the
// break handler, which shuts it down for reading, so that a later break ends
// the recv and an earlier one is seen in the count. Without a free name the
// read waits as WaitFor does.
APIRET DosRead(HFILE file, void* buffer, std::uint32_t length, std::uint32_t* actual) {
  *actual = 0;
  Slot* slot = PipeHandles::Find(file);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  if (length == 0) return NO_ERROR;
  int fd = slot->fd;
  bool takesBreaks = Process::TakesBreaks();
  bool named = takesBreaks && Process::NameBreakSocket(fd);
  for (;;) {
    ssize_t n;
    if (takesBreaks && Process::BreakCount() != 0) {
      // Shut first, so that what the server sent before is all there is and
      // a send of its after this fails instead of going to a closing socket.
      shutdown(fd, SHUT_RD);
      n = recv(fd, buffer, length, MSG_DONTWAIT);
      if (n <= 0) {
        if (named) Process::UnnameBreakSocket(fd);
        return ERROR_INTERRUPT;
      }
    } else if (takesBreaks && !named) {
      APIRET rc = WaitFor(fd, POLLIN, -1);
      if (rc != NO_ERROR) return rc;
      n = recv(fd, buffer, length, MSG_DONTWAIT);
    } else {
      if (PipesTesting::beforeBlockingRecv != nullptr) PipesTesting::beforeBlockingRecv();
      n = recv(fd, buffer, length, 0);
    }
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) {
      if (named) Process::UnnameBreakSocket(fd);
      // The break handler's shutdown looks like the end of the input.
      if (n == 0 && named && Process::BreakCount() != 0) return ERROR_INTERRUPT;
      if (n < 0) return ResultFromErrno(errno);
      *actual = static_cast<std::uint32_t>(n);
      return NO_ERROR;
    }
  }
}

// A partial send leaves the server a line without its end, which it takes
// as no request; it cannot happen on the few bytes of a fresh connection.
APIRET PipeSendRequest(HFILE file, const void* bytes, std::uint32_t length) {
  Slot* slot = PipeHandles::Find(file);
  if (slot == nullptr || slot->server || slot->fd < 0 || length > kPipeRequestLimit)
    return ERROR_INVALID_PARAMETER;
  for (;;) {
    ssize_t n = send(slot->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(length)) return NO_ERROR;
    if (n >= 0) return ERROR_NO_DATA;
    if (errno != EINTR) return ResultFromErrno(errno);
  }
}

APIRET PipesTesting::WaitReady(HFILE handle, std::uint32_t milliseconds) {
  Slot* slot = PipeHandles::Find(handle);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  int fd = slot->fd;
  if (fd < 0 && slot->server) {
    std::lock_guard<std::mutex> guard(PipeHandles::serverLock);
    fd = PipeHandles::At(slot->first).listenFd;
  }
  if (fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  int limit = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(milliseconds);
  return WaitFor(fd, POLLIN, limit);
}
