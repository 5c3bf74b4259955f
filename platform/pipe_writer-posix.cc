#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/internal.h"
#include "platform/pipe_handles.h"
#include "platform/pipe_wait.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/pipes_testing.h"

// A server pipe with a client: its writes, its state, and the writer's sleep.
using PipeHandles::Find;
using PipeHandles::FindServer;
using PipeHandles::Slot;
using PipeWait::WaitFor;

APIRET DosWrite(HFILE file, const void* buffer, std::uint32_t length, std::uint32_t* actual) {
  *actual = 0;
  Slot* slot = Find(file);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  const char* bytes = static_cast<const char*>(buffer);
  while (*actual < length) {
    ssize_t n = send(slot->fd, bytes + *actual, length - *actual, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *actual += static_cast<std::uint32_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ResultFromErrno(errno);
    APIRET rc = WaitFor(slot->fd, POLLOUT, -1);
    if (rc != NO_ERROR) return rc;
  }
  return NO_ERROR;
}

// MSG_DONTWAIT: the socket stays blocking for DosWrite's own sends.
APIRET PipeWriteNoWait(HFILE file, const PipeBuffer* buffers, std::uint32_t count,
                       std::uint32_t* actual) {
  *actual = 0;
  Slot* slot = Find(file);
  if (slot == nullptr || count > kPipeBufferLimit) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  iovec pieces[kPipeBufferLimit];
  for (std::uint32_t i = 0; i < count; ++i)
    pieces[i] = iovec{const_cast<void*>(buffers[i].bytes), buffers[i].length};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = sendmsg(slot->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *actual = static_cast<std::uint32_t>(n);
      return NO_ERROR;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return NO_ERROR;  // full: nothing taken
    return ResultFromErrno(errno);
  }
}

// The client's hang-up comes unasked, as in PipeWaitWake; with the sending
// side shut, so does a client that has only shut its own, which still reads
// what it was sent.
APIRET PipeEndOutput(HPIPE pipe, std::uint32_t milliseconds) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  if (shutdown(slot->fd, SHUT_WR) != 0) return ResultFromErrno(errno);
  int limit = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(milliseconds);
  return WaitFor(slot->fd, 0, limit);
}

// POLLHUP comes unasked, and only once the client has closed both ways: one
// that has shut only its sending side reads on.
APIRET PipesTesting::PeekState(HPIPE pipe, std::uint32_t* state) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr || state == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) {
    std::lock_guard<std::mutex> guard(PipeHandles::serverLock);
    *state = PipeHandles::At(slot->first).listenFd >= 0 ? PipesTesting::kListening
                                                        : PipesTesting::kDisconnected;
    return NO_ERROR;
  }
  pollfd client{slot->fd, 0, 0};
  int ready = poll(&client, 1, 0);
  if (ready < 0) return ResultFromErrno(errno);
  *state = ready > 0 && (client.revents & (POLLHUP | POLLERR)) != 0 ? PipesTesting::kClosing
                                                                    : PipesTesting::kConnected;
  return NO_ERROR;
}

// The connection is polled for no event, as PipesTesting::PeekState polls
// it: a client that has shut its sending side would make it readable, and
// reads on.
APIRET PipeWaitWake(HPIPE pipe) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  for (;;) {
    pollfd wanted[2] = {{slot->fd, 0, 0}, {slot->wakeFd, POLLIN, 0}};
    int ready = poll(wanted, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ResultFromErrno(errno);
    }
    if ((wanted[0].revents & (POLLHUP | POLLERR)) != 0) return ERROR_BROKEN_PIPE;
    if ((wanted[1].revents & POLLIN) != 0) {
      std::uint64_t wakes;
      if (read(slot->wakeFd, &wakes, sizeof wakes) == sizeof wakes) return NO_ERROR;
      // Another thread took the wake first: wait on.
    }
  }
}

// Each round peeks first and takes only up to the LF, so that whatever the
// client sends after its request stays unread in the socket.
APIRET PipeReadRequest(HPIPE pipe, void* buffer, std::uint32_t size, std::uint32_t milliseconds,
                       std::uint32_t* actual) {
  *actual = 0;
  Slot* slot = FindServer(pipe);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  char* bytes = static_cast<char*>(buffer);
  timespec deadline = MonotonicDeadline(milliseconds);
  while (*actual < size) {
    APIRET rc = WaitFor(slot->fd, POLLIN, MillisecondsLeft(deadline));
    if (rc != NO_ERROR) return rc;
    ssize_t n = recv(slot->fd, bytes + *actual, size - *actual, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return NO_ERROR;  // the client has shut its sending side, or gone
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? NO_ERROR : ResultFromErrno(errno);
    }
    const char* end = static_cast<const char*>(std::memchr(bytes + *actual, '\n', n));
    std::size_t wanted = end != nullptr ? end - (bytes + *actual) + 1 : static_cast<std::size_t>(n);
    ssize_t taken = recv(slot->fd, bytes + *actual, wanted, MSG_DONTWAIT);
    if (taken < 0) return errno == ECONNRESET ? NO_ERROR : ResultFromErrno(errno);
    *actual += static_cast<std::uint32_t>(taken);
    if (end != nullptr) return NO_ERROR;
  }
  return NO_ERROR;
}

APIRET PipeQueryClient(HPIPE pipe, PipeClientIds* ids) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr || ids == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  *ids = PipeClientIds{slot->clientUid, slot->clientPid};
  return NO_ERROR;
}

APIRET PipeWake(HPIPE pipe) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  std::uint64_t one = 1;
  while (write(slot->wakeFd, &one, sizeof one) < 0) {
    // A full counter still wakes the waiter.
    if (errno != EINTR) return errno == EAGAIN ? NO_ERROR : ResultFromErrno(errno);
  }
  return NO_ERROR;
}
