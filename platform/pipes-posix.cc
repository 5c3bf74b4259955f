#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/internal.h"
#include "platform/pipe_dir.h"
#include "platform/pipe_files.h"
#include "platform/pipe_handles.h"
#include "platform/pipe_wait.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/pipes_testing.h"

// How a pipe lives on Unix-domain sockets:
// - The server holds a lock on byte 0 of "<socket>.LCK" while it lives and on
//   byte 1 while every instance is taken. Clients only test the locks
//   (F_OFD_GETLK), so that they never make a starting server fail.
// - The socket file appears only once it listens (bound as the swap file,
//   then renamed), so no socket file means no pipe (3). A refused client is
//   told busy (231) only while byte 1 is held; else 3, and it tries again.
// - The instances share the first one's files and listening socket. Before
//   the accept that takes the last free instance the server takes byte 1 and
//   shuts the socket for reading, so no client waits behind the one taken to
//   be cut off and read that as the end of the data.
// - A server removes only the files it made (the same device and inode), and
//   never takes over another user's (5).
// - A client reads only from its own user, root or the pipe directory's
//   owner (peer credentials), else 5; no path there is followed through a
//   link, and a file at the pipe's name that is no socket and none of theirs
//   is 5, not a pipe to wait for.

using PipeHandles::At;
using PipeHandles::CloseFd;
using PipeHandles::Find;
using PipeHandles::FindServer;
using PipeHandles::serverLock;
using PipeHandles::Slot;
using PipeWait::WaitFor;
using PipeWait::WaitForAny;

namespace {

std::atomic<PipesTesting::TakenHook> takenHook{nullptr};
std::atomic<PipesTesting::ListenAgainHook> listenAgainHook{nullptr};

// Holds the breaks back while a server's files and their records change, so
// that the clean-up after a break finds every file it made, and only those.
struct BreaksHeld {
  BreaksHeld() { HoldBreaks(old); }
  ~BreaksHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

// The socket file is replaced in one step by a socket that already listens,
// with its mode set. The files are ours only while our lock file is at its path.
APIRET Listen(Slot& slot) {
  BreaksHeld held;
  if (!PipeFiles::StillThere(slot.lockId, slot.lockPath)) return ERROR_PATH_NOT_FOUND;
  if (PipeFiles::Foreign(slot.socketPath) || PipeFiles::Foreign(slot.swapPath))
    return ERROR_ACCESS_DENIED;
  sockaddr_un address;
  socklen_t addressSize = SetSocketAddress(address, slot.swapPath, std::strlen(slot.swapPath));
  if (addressSize == 0) return ERROR_NAME_TOO_LONG;
  // Not blocking: the instances that lose the race for a client must not
  // block in accept.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ResultFromErrno(errno);
  // The file never has more than this mode; SetMode gives back what the
  // umask took.
  fchmod(fd, slot.socketMode);
  // A swap file left by a killed server of this name.
  unlink(slot.swapPath);
  struct stat made;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), addressSize) == 0 &&
               lstat(slot.swapPath, &made) == 0;
  if (bound) PipeFiles::Record(slot.swapId, made);
  APIRET rc = bound ? PipeFiles::SetMode(slot.swapPath, made, slot.socketMode, slot.directoryGroup)
                    : ResultFromErrno(errno);
  if (rc == NO_ERROR && (listen(fd, 0) != 0 || rename(slot.swapPath, slot.socketPath) != 0))
    rc = ResultFromErrno(errno);
  if (rc != NO_ERROR) {
    close(fd);
    PipeFiles::RemoveOwn(slot.swapPath, slot.swapId);
    return rc;
  }
  PipeFiles::Record(slot.socketId, made);
  slot.swapId.inode.store(0);
  slot.listenFd = fd;
  return NO_ERROR;
}

// A client's send buffer: the smallest for `size` 0, so that a reader that
// stops reading holds the writer back after a few lines; else one that
// holds `size` bytes unread. 0, or the errno of the failure. Linux doubles
// the size asked for and keeps half for its own bookkeeping; it gives less
// than asked past net.core.wmem_max.
int SetSendBuffer(int fd, std::uint32_t size) {
  constexpr std::uint32_t kLargest = 0x3FFFFFFF;
  int wanted = size == 0 ? 1 : static_cast<int>(size < kLargest ? size : kLargest);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0) return errno;
  if (size == 0) return 0;
  int got = 0;
  socklen_t length = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &length) != 0) return errno;
  return got / 2 >= wanted ? 0 : ENOBUFS;
}

}  // namespace

APIRET DosClose(HFILE file) {
  Slot* slot = Find(file);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->server) {
    BreaksHeld held;
    std::lock_guard<std::mutex> guard(serverLock);
    Slot& firstInstance = At(slot->first);
    if (slot->fd >= 0) --firstInstance.connectedInstances;
    CloseFd(slot->fd);
    CloseFd(slot->wakeFd);
    if (slot == &firstInstance) {
      // The socket goes before the lock, so no new server's socket is removed.
      slot->serving.store(false);
      CloseFd(slot->listenFd);
      PipeFiles::RemoveOwn(slot->socketPath, slot->socketId);
      PipeFiles::RemoveOwn(slot->lockPath, slot->lockId);
      CloseFd(slot->lockFd);
    } else {
      --firstInstance.instances;
    }
  } else {
    CloseFd(slot->fd);
  }
  PipeHandles::Free(*slot);
  return NO_ERROR;
}

namespace {

// A further instance of a pipe that this process serves, or 231 when it has
// all it asked for; ERROR_FILE_NOT_FOUND when it serves no such pipe.
APIRET AddInstance(const char* socketPath, HPIPE* pipe) {
  std::lock_guard<std::mutex> guard(serverLock);
  int first = PipeHandles::FindServed(socketPath);
  if (first < 0) return ERROR_FILE_NOT_FOUND;
  Slot& firstInstance = At(first);
  if (firstInstance.instances >= firstInstance.instanceLimit) return ERROR_PIPE_BUSY;
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return ResultFromErrno(errno);
  int index = PipeHandles::Allocate(true);
  if (index < 0) {
    close(wakeFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Slot& slot = At(index);
  slot.first = first;
  slot.wakeFd = wakeFd;
  ++firstInstance.instances;
  *pipe = PipeHandles::HandleOf(index);
  return NO_ERROR;
}

}  // namespace

// The open mode, the inbound size and time-out are those of the programs'
// pipes. The first creation of a name sets its instance count and its
// clients' send buffer.
APIRET DosCreateNPipe(const char* name, HPIPE* pipe, std::uint32_t, std::uint32_t pipeMode,
                      std::uint32_t outBufferSize, std::uint32_t, std::uint32_t) {
  char socketPath[kSocketPathSize];
  APIRET rc = PipeSocketPath(name, socketPath, sizeof socketPath);
  if (rc != NO_ERROR) return rc;
  rc = AddInstance(socketPath, pipe);
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  int index = PipeHandles::Allocate(true);
  if (index < 0) return ERROR_NOT_ENOUGH_MEMORY;
  Slot& slot = At(index);
  std::uint32_t limit = pipeMode & NP_UNLIMITED_INSTANCES;
  slot.instanceLimit = limit == 0                        ? 1
                       : limit == NP_UNLIMITED_INSTANCES ? PipeHandles::kHandleCount
                                                         : limit;
  slot.sendBufferSize = outBufferSize;
  std::strcpy(slot.socketPath, socketPath);
  std::snprintf(slot.swapPath, sizeof slot.swapPath, "%s%s", socketPath, kPipeSwapSuffix);
  std::snprintf(slot.lockPath, sizeof slot.lockPath, "%s%s", socketPath, kPipeLockSuffix);
  BreaksHeld held;

  // Another user's leftovers are not ours to take over.
  slot.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (slot.wakeFd < 0) {
    rc = ResultFromErrno(errno);
  } else if (PipeFiles::Foreign(slot.socketPath) || PipeFiles::Foreign(slot.lockPath) ||
             PipeFiles::Foreign(slot.swapPath)) {
    rc = ERROR_ACCESS_DENIED;
  } else {
    bool openToGroup = PipeFiles::OpenToGroup(slot.socketPath, slot.directoryGroup);
    slot.socketMode = openToGroup ? 0660 : 0600;
    slot.lockMode = openToGroup ? 0640 : 0600;
    rc = PipeFiles::TakeLock(slot.lockPath, slot.lockMode, slot.directoryGroup, slot.lockFd,
                             slot.lockId);
  }
  if (rc == NO_ERROR) {
    rc = Listen(slot);
    if (rc != NO_ERROR) {
      PipeFiles::RemoveOwn(slot.lockPath, slot.lockId);
      CloseFd(slot.lockFd);
    }
  }
  if (rc != NO_ERROR) {
    CloseFd(slot.wakeFd);
    PipeHandles::Free(slot);
    return rc;
  }
  slot.serving.store(true);
  *pipe = PipeHandles::HandleOf(index);
  return NO_ERROR;
}

// Every instance without a client waits on the one listening socket.
APIRET DosConnectNPipe(HPIPE pipe) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd >= 0) return NO_ERROR;
  Slot& firstInstance = At(slot->first);
  for (;;) {
    int listenFd;
    {
      std::lock_guard<std::mutex> guard(serverLock);
      if (firstInstance.listenFd < 0) {
        APIRET rc = Listen(firstInstance);
        if (rc != NO_ERROR) return rc;
      }
      listenFd = firstInstance.listenFd;
    }
    // The socket stays open while this instance has no client.
    APIRET rc = WaitFor(listenFd, POLLIN, -1);
    if (rc != NO_ERROR) return rc;
    std::lock_guard<std::mutex> guard(serverLock);
    // Every instance is woken by a client; those that find it taken by
    // another wait again, and leave the socket as it is, so that the next
    // client finds it listening.
    pollfd pending{listenFd, POLLIN, 0};
    if (poll(&pending, 1, 0) != 1) continue;
    // Shut before the last free instance's accept: later clients are refused
    // as busy while the one waiting is still taken.
    bool last = firstInstance.connectedInstances + 1 >= firstInstance.instanceLimit;
    if (last) {
      PipeFiles::MarkConnected(firstInstance.lockFd, true);
      shutdown(listenFd, SHUT_RD);
    }
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    bool accepted = fd >= 0;
    // A client without the send buffer that the pipe's writer counts on is
    // let go.
    int error = accepted ? SetSendBuffer(fd, firstInstance.sendBufferSize) : errno;
    if (error != 0) {
      if (accepted) close(fd);
      if (last) {
        // Shut for good: the next round listens anew.
        CloseFd(firstInstance.listenFd);
        PipeFiles::MarkConnected(firstInstance.lockFd, false);
      }
      // Another instance took the client, or the client gave up before it
      // was taken.
      if (!accepted && (error == EAGAIN || error == EINTR || error == ECONNABORTED)) continue;
      return ResultFromErrno(error);
    }
    ++firstInstance.connectedInstances;
    if (PipesTesting::TakenHook hook = takenHook.load()) hook(listenFd);
    if (last) CloseFd(firstInstance.listenFd);
    ucred client{};
    socklen_t size = sizeof client;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &client, &size) != 0)
      client = ucred{0, ~uid_t{0}, 0};
    slot->clientUid = client.uid;
    slot->clientPid = static_cast<std::uint32_t>(client.pid);
    slot->fd = fd;
    return NO_ERROR;
  }
}

APIRET DosDisConnectNPipe(HPIPE pipe) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(serverLock);
  Slot& firstInstance = At(slot->first);
  if (slot->fd >= 0) --firstInstance.connectedInstances;
  CloseFd(slot->fd);
  // A wake meant for the reader that has gone is not carried over to the next.
  std::uint64_t wakes;
  while (read(slot->wakeFd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
  }
  PipeFiles::MarkConnected(firstInstance.lockFd, false);
  if (firstInstance.listenFd >= 0) return NO_ERROR;
  if (PipesTesting::ListenAgainHook hook = listenAgainHook.load()) hook();
  return Listen(firstInstance);
}

void PipesTesting::SetTakenHook(TakenHook hook) { takenHook.store(hook); }
void PipesTesting::SetListenAgainHook(ListenAgainHook hook) { listenAgainHook.store(hook); }

// poll reports a hang-up unasked, the client's and the input's once its
// writers have gone. An input hung up with bytes left stays so: then only a
// client is waited for.
APIRET PipeWaitInputOrReader(HPIPE pipe, int input, std::uint32_t* event) {
  Slot* slot = FindServer(pipe);
  if (slot == nullptr || event == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd >= 0) {
    pollfd wanted[2] = {{input, POLLIN, 0}, {slot->fd, 0, 0}};
    APIRET rc = WaitForAny(wanted, 2, -1);
    if (rc != NO_ERROR) return rc;
    *event = wanted[0].revents != 0 ? kPipeInputReady : kPipeClientGone;
    return NO_ERROR;
  }
  if (slot->listenFd < 0) {
    APIRET rc = Listen(*slot);
    if (rc != NO_ERROR) return rc;
  }
  nfds_t count = 2;
  for (;;) {
    pollfd wanted[2] = {{slot->listenFd, POLLIN, 0}, {input, 0, 0}};
    APIRET rc = WaitForAny(wanted, count, -1);
    if (rc != NO_ERROR) return rc;
    if (wanted[0].revents != 0) {
      *event = kPipeClientWaiting;
      return NO_ERROR;
    }
    pollfd left{input, POLLIN, 0};
    if (poll(&left, 1, 0) <= 0) continue;  // a new writer of a named FIFO
    if ((left.revents & POLLIN) == 0) {
      *event = kPipeInputEnded;
      return NO_ERROR;
    }
    count = 1;
  }
}
