#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/break_signals.h"
#include "platform/pipe_dir.h"
#include "platform/pipe_files.h"
#include "platform/pipes.h"
#include "platform/pipes_testing.h"
#include "platform/process.h"
#include "platform/timer.h"

// How a pipe lives on Unix-domain sockets:
// - A server holds an open-file-description lock on one byte of
//   "<socket>.LCK" for as long as it lives, and a second byte while a client
//   is connected. So a socket file whose lock is free is a dead server's
//   leftover. Clients test the locks with F_OFD_GETLK, which takes nothing:
//   a client that took the lock, even for an instant, could make a server
//   starting at that moment fail with 231.
// - The socket file appears only once it is listening: the server binds and
//   listens on the swap file and renames it onto the socket file. So a client
//   that finds no socket file knows there is no pipe (3), even while a server
//   is still starting. A refused connection means that the one instance is
//   taken (231) only while the second byte is held; otherwise the server is
//   dead, still setting up over a dead one's files, or between two clients
//   (3), and the client tries again rather than giving up on a busy pipe.
// - A pipe has as many instances as its server asked for, each its own
//   handle with a connection of its own; the first instance's handle holds
//   the files, the lock and the one listening socket that all of them accept
//   from. While every instance has a client the listening socket is closed,
//   so further clients are refused. It listens with a backlog of 0, which
//   lets one client wait; before the accept that takes the last free
//   instance the server takes the second byte and shuts the socket down for
//   reading, which refuses every later client. So no client gets in behind
//   the one taken, to be cut off when the socket is closed and read that as
//   the end of the data.
// - A server removes only the files it made: it records the device and inode
//   of each as it makes it, and at its end (DosClose, or the clean-up after
//   the error stop) removes what stands at a path only if it is still that
//   file. One whose directory was replaced under it leaves the new server's
//   files there alone, and makes none there either, since its lock file is no
//   longer the one at the path. Nor does a server take over the files of
//   another user (5).
// - A client trusts the server it reaches only if the connection's peer
//   credentials name the client's own user, root, or the owner of the pipe
//   directory; anyone else is refused with 5, so that a stranger who serves a
//   pipe name first in a shared directory cannot feed the client its lines.
//   A lock file counts only as a regular file of one of those users, opened
//   without waiting, so that a stranger's cannot hold a client or say busy.
// - No path in the pipe directory is followed through a link: files are
//   opened with O_NOFOLLOW, and the socket file is reached for a connect, or
//   for a mode the umask took from it, through a path-only descriptor.
namespace {

constexpr int kHandleCount = 64;
// Pipe handles start clear of the standard handles 0 to 2.
constexpr HFILE kFirstHandle = 16;
constexpr std::size_t kSidePathSize = kSocketPathSize + sizeof kPipeLockSuffix;
constexpr std::uint32_t FILE_EXISTED = 1;

struct Slot {
  bool used;
  bool server;
  int fd;        // the connection: the client end, or the server's accepted client; -1 when none
  int listenFd;  // server's first instance: -1 while every instance has a client
  int lockFd;    // server: holds the lock
  int wakeFd;    // server: an eventfd that WakePipe counts up and WaitPipeWake reads
  // Server: the slot of the pipe's first instance, which holds the files;
  // there, under serverLock, the instances allowed, made and with a client.
  int first;
  std::uint32_t instanceLimit;
  std::uint32_t instances;
  std::uint32_t connectedInstances;
  char socketPath[kSocketPathSize];
  char swapPath[kSidePathSize];
  char lockPath[kSidePathSize];
  PipeFiles::FileId socketId;
  PipeFiles::FileId swapId;  // only while the swap file is there
  PipeFiles::FileId lockId;
  // The modes of the socket and the lock file: for the directory's group
  // too when it is open to them.
  mode_t socketMode;
  mode_t lockMode;
  gid_t group;
  // Set once the server's files exist and are its own, so that the clean-up
  // at the end of the process, which may run in a signal handler, removes
  // them; it reads the paths only while this is set.
  std::atomic<bool> serving;
};

Slot slots[kHandleCount];
std::mutex tableLock;
// Guards the listening socket and the instance counts of every served pipe;
// taken before tableLock where both are.
std::mutex serverLock;
bool cleanupSet = false;
std::atomic<PipesTesting::TakenHook> takenHook{nullptr};

// Async-signal-safe: it runs after the error stop too.
void RemoveServedPipes() {
  for (Slot& slot : slots) {
    if (!slot.serving.load()) continue;
    PipeFiles::RemoveOwn(slot.socketPath, slot.socketId);
    PipeFiles::RemoveOwn(slot.swapPath, slot.swapId);
    PipeFiles::RemoveOwn(slot.lockPath, slot.lockId);
  }
}

int Allocate(bool server) {
  std::lock_guard<std::mutex> guard(tableLock);
  if (server && !cleanupSet) {
    Process::AddPlatformCleanup(RemoveServedPipes);
    cleanupSet = true;
  }
  for (int i = 0; i < kHandleCount; ++i) {
    if (slots[i].used) continue;
    slots[i].used = true;
    slots[i].server = server;
    slots[i].fd = slots[i].listenFd = slots[i].lockFd = slots[i].wakeFd = -1;
    slots[i].first = i;
    slots[i].instanceLimit = slots[i].instances = 1;
    slots[i].connectedInstances = 0;
    slots[i].socketId.inode.store(0);
    slots[i].swapId.inode.store(0);
    slots[i].lockId.inode.store(0);
    return i;
  }
  return -1;
}

void Free(Slot* slot) {
  std::lock_guard<std::mutex> guard(tableLock);
  slot->used = false;
}

Slot* Find(HFILE handle) {
  if (handle < kFirstHandle || handle >= kFirstHandle + kHandleCount) return nullptr;
  std::lock_guard<std::mutex> guard(tableLock);
  Slot* slot = &slots[handle - kFirstHandle];
  return slot->used ? slot : nullptr;
}

HFILE HandleOf(int index) { return kFirstHandle + static_cast<HFILE>(index); }

bool SetAddress(sockaddr_un& address, const char* path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path);
  return true;
}

// Waits until `fd` has `events` or an error, for at most `milliseconds`
// (-1: no limit). On a thread that takes breaks, a break that came before the
// wait is seen in the count, and one that comes during it makes the break
// descriptor readable (or cuts ppoll short); either way the wait fails with
// 95. Without that descriptor the break signals stay blocked except inside
// ppoll instead. A break stays in force: once the user has asked the program
// to stop, no later wait of that thread may hold it (a reader that retries a
// failed read would otherwise sit on an idle pipe). Other signals are waited
// through.
// `wanted` holds at most two descriptors; their revents are filled in.
APIRET WaitForAny(pollfd* wanted, nfds_t wantedCount, int milliseconds) {
  bool takesBreaks = Process::TakesBreaks();
  int breakFd = takesBreaks ? Process::BreakFd() : -1;
  bool masked = takesBreaks && breakFd < 0;
  sigset_t old;
  if (masked) {
    sigset_t breaks;
    sigemptyset(&breaks);
    AddBreakSignals(breaks);
    pthread_sigmask(SIG_BLOCK, &breaks, &old);
  }

  timespec deadline{};
  if (milliseconds >= 0) deadline = MonotonicDeadline(static_cast<std::uint32_t>(milliseconds));
  APIRET rc;
  for (;;) {
    if (takesBreaks && Process::BreakCount() != 0) {
      rc = ERROR_INTERRUPT;
      break;
    }
    timespec left = milliseconds >= 0 ? TimeLeft(deadline) : timespec{};
    pollfd all[3];
    for (nfds_t i = 0; i < wantedCount; ++i) all[i] = wanted[i];
    all[wantedCount] = {breakFd, POLLIN, 0};
    nfds_t count = breakFd >= 0 ? wantedCount + 1 : wantedCount;
    int ready = ppoll(all, count, milliseconds >= 0 ? &left : nullptr, masked ? &old : nullptr);
    // A break is seen by the count at the top of the loop.
    if (ready > 0 && count > wantedCount && all[wantedCount].revents != 0) continue;
    if (ready > 0) {
      for (nfds_t i = 0; i < wantedCount; ++i) wanted[i].revents = all[i].revents;
      rc = NO_ERROR;
      break;
    }
    if (ready == 0) {
      rc = ERROR_TIMEOUT;
      break;
    }
    if (errno != EINTR) {
      rc = ResultFromErrno(errno);
      break;
    }
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

APIRET WaitFor(int fd, short events, int milliseconds) {
  pollfd wanted{fd, events, 0};
  return WaitForAny(&wanted, 1, milliseconds);
}

// Holds the breaks back while a server's files are made or removed and
// their records brought up to date, so that the clean-up of a break that
// ends the program finds every file it made, and only those.
struct BreaksHeld {
  BreaksHeld() {
    sigset_t breaks;
    sigemptyset(&breaks);
    AddBreakSignals(breaks);
    pthread_sigmask(SIG_BLOCK, &breaks, &old);
  }
  ~BreaksHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

// Starts the server listening: the socket file is replaced in one step by a
// socket that already listens, with its mode set before anyone can connect.
// The pipe's files are ours only while our lock file is the one at its path.
APIRET Listen(Slot& slot) {
  BreaksHeld held;
  if (!PipeFiles::StillThere(slot.lockId, slot.lockPath)) return ERROR_PATH_NOT_FOUND;
  if (PipeFiles::Foreign(slot.socketPath) || PipeFiles::Foreign(slot.swapPath))
    return ERROR_ACCESS_DENIED;
  sockaddr_un address;
  if (!SetAddress(address, slot.swapPath)) return ERROR_NAME_TOO_LONG;
  // Not blocking: the instances that wait on it together race for each
  // client, and those that lose must not block in accept.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ResultFromErrno(errno);
  // The file is made with the socket's own mode less the umask, so never
  // with more than that; what the umask took is given back by SetMode.
  fchmod(fd, slot.socketMode);
  // A swap file left by a killed server of this name.
  unlink(slot.swapPath);
  struct stat made;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               lstat(slot.swapPath, &made) == 0;
  if (bound) PipeFiles::Record(slot.swapId, made);
  APIRET rc = bound ? PipeFiles::SetMode(slot.swapPath, made, slot.socketMode, slot.group)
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

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

void (*PipesTesting::beforeBlockingRecv)() = nullptr;

// The open flags and mode are those the programs pass (open an existing
// pipe, read-only); a pipe is never created from the client end, whatever
// they say.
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
    switch (error) {
      case ENOENT:
        return ERROR_PATH_NOT_FOUND;
      case EAGAIN:  // a client already waits for the one instance
        return ERROR_PIPE_BUSY;
      case ECONNREFUSED: {
        char lockPath[kSidePathSize];
        std::snprintf(lockPath, sizeof lockPath, "%s%s", socketPath, kPipeLockSuffix);
        return PipeFiles::TestLock(lockPath, socketPath);
      }
      default:
        return ResultFromErrno(error);
    }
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
  int index = Allocate(false);
  if (index < 0) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  slots[index].fd = fd;
  *file = HandleOf(index);
  if (action != nullptr) *action = FILE_EXISTED;
  return NO_ERROR;
}

// One blocking recv. On a thread that takes breaks the socket is named to
// the break handler around it, so that a break shuts it down for reading:
// one that comes before the name is seen in the count looked at after it,
// one that comes later ends the recv (at once if it has not begun), and the
// read fails with 95 either way. After a break only what is already there is
// given. Without a free name the read waits for the socket and the break
// descriptor together, as a timed wait does.
APIRET DosRead(HFILE file, void* buffer, std::uint32_t length, std::uint32_t* actual) {
  *actual = 0;
  Slot* slot = Find(file);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  if (length == 0) return NO_ERROR;
  int fd = slot->fd;
  bool takesBreaks = Process::TakesBreaks();
  bool named = takesBreaks && Process::NameBreakSocket(fd);
  for (;;) {
    ssize_t n;
    if (takesBreaks && Process::BreakCount() != 0) {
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

APIRET DosClose(HFILE file) {
  Slot* slot = Find(file);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->server) {
    BreaksHeld held;
    std::lock_guard<std::mutex> guard(serverLock);
    Slot& group = slots[slot->first];
    if (slot->fd >= 0) --group.connectedInstances;
    CloseFd(slot->fd);
    CloseFd(slot->wakeFd);
    if (slot == &group) {
      // The socket goes before the lock, so no new server's socket is removed.
      slot->serving.store(false);
      CloseFd(slot->listenFd);
      PipeFiles::RemoveOwn(slot->socketPath, slot->socketId);
      PipeFiles::RemoveOwn(slot->lockPath, slot->lockId);
      CloseFd(slot->lockFd);
    } else {
      --group.instances;
    }
  } else {
    CloseFd(slot->fd);
  }
  Free(slot);
  return NO_ERROR;
}

namespace {

// A further instance of a pipe that this process serves, or 231 when it has
// all it asked for; ERROR_FILE_NOT_FOUND when it serves no such pipe.
APIRET AddInstance(const char* socketPath, HPIPE* pipe) {
  std::lock_guard<std::mutex> guard(serverLock);
  int first = -1;
  for (int i = 0; i < kHandleCount && first < 0; ++i) {
    if (slots[i].serving.load() && slots[i].first == i &&
        std::strcmp(slots[i].socketPath, socketPath) == 0)
      first = i;
  }
  if (first < 0) return ERROR_FILE_NOT_FOUND;
  Slot& group = slots[first];
  if (group.instances >= group.instanceLimit) return ERROR_PIPE_BUSY;
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return ResultFromErrno(errno);
  int index = Allocate(true);
  if (index < 0) {
    close(wakeFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Slot& slot = slots[index];
  slot.first = first;
  slot.wakeFd = wakeFd;
  ++group.instances;
  *pipe = HandleOf(index);
  return NO_ERROR;
}

}  // namespace

// The open mode, sizes and time-out are those of splitlog's pipes (outbound,
// byte stream); the socket's own buffer stands for the sizes. The pipe mode's
// instance count (its low byte; 0xFF for as many as there are handles) is
// that of the first creation: each further DosCreateNPipe of the name in
// this process makes one more instance, until there are that many.
APIRET DosCreateNPipe(const char* name, HPIPE* pipe, std::uint32_t, std::uint32_t pipeMode,
                      std::uint32_t, std::uint32_t, std::uint32_t) {
  char socketPath[kSocketPathSize];
  APIRET rc = PipeSocketPath(name, socketPath, sizeof socketPath);
  if (rc != NO_ERROR) return rc;
  rc = AddInstance(socketPath, pipe);
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  int index = Allocate(true);
  if (index < 0) return ERROR_NOT_ENOUGH_MEMORY;
  Slot& slot = slots[index];
  std::uint32_t limit = pipeMode & NP_UNLIMITED_INSTANCES;
  slot.instanceLimit = limit == 0 ? 1 : limit == NP_UNLIMITED_INSTANCES ? kHandleCount : limit;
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
    bool group = PipeFiles::OpenToGroup(slot.socketPath, slot.group);
    slot.socketMode = group ? 0660 : 0600;
    slot.lockMode = group ? 0640 : 0600;
    rc = PipeFiles::TakeLock(slot.lockPath, slot.lockMode, slot.group, slot.lockFd, slot.lockId);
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
    Free(&slot);
    return rc;
  }
  slot.serving.store(true);
  *pipe = HandleOf(index);
  return NO_ERROR;
}

// Every instance without a client waits on the one listening socket; the
// accept that gives the last of them a client closes it.
APIRET DosConnectNPipe(HPIPE pipe) {
  Slot* slot = Find(pipe);
  if (slot == nullptr || !slot->server) return ERROR_INVALID_PARAMETER;
  if (slot->fd >= 0) return NO_ERROR;
  Slot& group = slots[slot->first];
  for (;;) {
    int listenFd;
    {
      std::lock_guard<std::mutex> guard(serverLock);
      if (group.listenFd < 0) {
        APIRET rc = Listen(group);
        if (rc != NO_ERROR) return rc;
      }
      listenFd = group.listenFd;
    }
    // The socket stays open while this instance has no client.
    APIRET rc = WaitFor(listenFd, POLLIN, -1);
    if (rc != NO_ERROR) return rc;
    std::lock_guard<std::mutex> guard(serverLock);
    // The accept that takes the last free instance first shuts the socket
    // for new clients, which are refused from then on and told that the pipe
    // is busy, while the client that waits is still taken: no client can
    // slip in between that accept and the close.
    bool last = group.connectedInstances + 1 >= group.instanceLimit;
    if (last) {
      PipeFiles::MarkConnected(group.lockFd, true);
      shutdown(listenFd, SHUT_RD);
    }
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (last) {
        // Shut for good: the next round listens anew.
        CloseFd(group.listenFd);
        PipeFiles::MarkConnected(group.lockFd, false);
      }
      // Another instance took the client, or the client gave up before it
      // was taken.
      if (error == EAGAIN || error == EINTR || error == ECONNABORTED) continue;
      return ResultFromErrno(error);
    }
    ++group.connectedInstances;
    if (PipesTesting::TakenHook hook = takenHook.load()) hook(listenFd);
    if (last) CloseFd(group.listenFd);
    // The smallest send buffer, so that a reader that stops reading holds the
    // writer back after a few lines.
    int smallest = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    slot->fd = fd;
    return NO_ERROR;
  }
}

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
    if (errno == EPIPE || errno == ECONNRESET) return ERROR_BROKEN_PIPE;
    if (errno != EAGAIN) return ResultFromErrno(errno);
    APIRET rc = WaitFor(slot->fd, POLLOUT, -1);
    if (rc != NO_ERROR) return rc;
  }
  return NO_ERROR;
}

// MSG_DONTWAIT: the socket stays blocking for DosWrite's own sends.
APIRET DosWriteNoWait(HFILE file, const PipeBuffer* buffers, std::uint32_t count,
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
    if (errno == EAGAIN) return NO_ERROR;
    if (errno == EPIPE || errno == ECONNRESET) return ERROR_BROKEN_PIPE;
    return ResultFromErrno(errno);
  }
}

APIRET DosDisConnectNPipe(HPIPE pipe) {
  Slot* slot = Find(pipe);
  if (slot == nullptr || !slot->server) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(serverLock);
  Slot& group = slots[slot->first];
  if (slot->fd >= 0) --group.connectedInstances;
  CloseFd(slot->fd);
  // A wake meant for the reader that has gone is not carried over to the next.
  std::uint64_t wakes;
  while (read(slot->wakeFd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
  }
  PipeFiles::MarkConnected(group.lockFd, false);
  if (group.listenFd >= 0) return NO_ERROR;
  return Listen(group);
}

// poll reports POLLHUP unasked, and only once the client has closed both
// ways: a client that has shut only its sending side (POLLRDHUP) may well
// read on.
APIRET DosPeekNPipe(HPIPE pipe, std::uint32_t* state) {
  Slot* slot = Find(pipe);
  if (slot == nullptr || !slot->server || state == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd < 0) {
    std::lock_guard<std::mutex> guard(serverLock);
    *state = slots[slot->first].listenFd >= 0 ? NP_STATE_LISTENING : NP_STATE_DISCONNECTED;
    return NO_ERROR;
  }
  pollfd client{slot->fd, 0, 0};
  int ready = poll(&client, 1, 0);
  if (ready < 0) return ResultFromErrno(errno);
  *state = ready > 0 && (client.revents & (POLLHUP | POLLERR)) != 0 ? NP_STATE_CLOSING
                                                                    : NP_STATE_CONNECTED;
  return NO_ERROR;
}

void PipesTesting::SetTakenHook(TakenHook hook) { takenHook.store(hook); }

// poll reports a hang-up unasked: the client's, as for DosPeekNPipe, and the
// input's once its writers have gone. Such an input stays hung up, so once
// it is seen to hold bytes still, only a client is waited for.
APIRET WaitForInputOrReader(HPIPE pipe, int input, std::uint32_t* event) {
  Slot* slot = Find(pipe);
  if (slot == nullptr || !slot->server || event == nullptr) return ERROR_INVALID_PARAMETER;
  if (slot->fd >= 0) {
    pollfd wanted[2] = {{input, POLLIN, 0}, {slot->fd, 0, 0}};
    APIRET rc = WaitForAny(wanted, 2, -1);
    if (rc != NO_ERROR) return rc;
    *event = wanted[0].revents != 0 ? NP_INPUT_READY : NP_CLIENT_GONE;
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
      *event = NP_CLIENT_WAITING;
      return NO_ERROR;
    }
    pollfd left{input, POLLIN, 0};
    if (poll(&left, 1, 0) <= 0) continue;  // a new writer of a named FIFO
    if ((left.revents & POLLIN) == 0) {
      *event = NP_INPUT_ENDED;
      return NO_ERROR;
    }
    count = 1;
  }
}

APIRET WaitPipeReady(HFILE handle, std::uint32_t milliseconds) {
  Slot* slot = Find(handle);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  int fd = slot->fd;
  if (fd < 0 && slot->server) {
    std::lock_guard<std::mutex> guard(serverLock);
    fd = slots[slot->first].listenFd;
  }
  if (fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  int limit = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(milliseconds);
  return WaitFor(fd, POLLIN, limit);
}

// The connection is polled for no event: POLLHUP and POLLERR come unasked,
// and only once the client has closed both ways, while a client that has
// only shut its sending side (which would make the socket readable) reads on.
APIRET WaitPipeWake(HPIPE pipe) {
  Slot* slot = Find(pipe);
  if (slot == nullptr || !slot->server) return ERROR_INVALID_PARAMETER;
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

APIRET WakePipe(HPIPE pipe) {
  Slot* slot = Find(pipe);
  if (slot == nullptr || !slot->server) return ERROR_INVALID_PARAMETER;
  std::uint64_t one = 1;
  while (write(slot->wakeFd, &one, sizeof one) < 0) {
    // A full counter still wakes the waiter.
    if (errno != EINTR) return errno == EAGAIN ? NO_ERROR : ResultFromErrno(errno);
  }
  return NO_ERROR;
}
