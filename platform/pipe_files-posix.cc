#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/internal.h"
#include "platform/pipe_dir.h"
#include "platform/pipe_files.h"

namespace {

// One byte of the lock file.
struct flock LockByte(short type, off_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// The directory that holds the file at `path`.
bool DirectoryStatus(const char* path, struct stat& status) {
  char directory[kSocketPathSize];
  if (std::strlen(path) >= sizeof directory) return false;
  std::strcpy(directory, path);
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return stat(directory, &status) == 0;
}

// A user that a client trusts at the other end of a pipe.
bool TrustedUser(uid_t uid, const char* path) {
  if (uid == geteuid() || uid == 0) return true;
  struct stat directory;
  return DirectoryStatus(path, directory) && uid == directory.st_uid;
}

// The name under which the file open as `fd` is reached again without a
// lookup of its path.
void DescriptorPath(int fd, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// A mode for a group is only for the directory's: the file is given that
// group, or (when this process may not) the mode loses its group bits. The
// file is the open `fd`, or else the one that `path` names.
void GiveGroup(int fd, const char* path, mode_t& mode, gid_t group) {
  if ((mode & S_IRWXG) == 0) return;
  // A file that has the group already is left alone: a service's system-call
  // filter may refuse every change of owner.
  struct stat status;
  if ((fd >= 0 ? fstat(fd, &status) : stat(path, &status)) == 0 && status.st_gid == group) return;
  int given = fd >= 0 ? fchown(fd, static_cast<uid_t>(-1), group)
                      : chown(path, static_cast<uid_t>(-1), group);
  if (given != 0) mode &= ~static_cast<mode_t>(S_IRWXG);
}

}  // namespace

namespace PipeFiles {

void Record(FileId& id, const struct stat& status) {
  id.device.store(status.st_dev);
  id.inode.store(status.st_ino);
}

bool StillThere(const FileId& id, const char* path) {
  struct stat status;
  return id.inode.load() != 0 && lstat(path, &status) == 0 && status.st_dev == id.device.load() &&
         status.st_ino == id.inode.load();
}

void RemoveOwn(const char* path, FileId& id) {
  if (StillThere(id, path)) unlink(path);
  id.inode.store(0);
}

bool Foreign(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 && status.st_uid != geteuid();
}

bool OpenToGroup(const char* socketPath, gid_t& group) {
  struct stat directory;
  if (!DirectoryStatus(socketPath, directory)) return false;
  group = directory.st_gid;
  return (directory.st_mode & (S_IRGRP | S_IXGRP)) == (S_IRGRP | S_IXGRP);
}

// The server before us removes the lock file as it lets go, so a lock won on
// a file that is no longer the one at the path guards nothing: try again on
// the new one. A FIFO planted there is opened without waiting, and refused.
APIRET TakeLock(const char* lockPath, mode_t mode, gid_t group, int& lockFd, FileId& lockId) {
  for (;;) {
    int fd = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return ResultFromErrno(errno);
    struct stat held, named;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
      close(fd);
      return ERROR_ACCESS_DENIED;
    }
    struct flock alive = LockByte(F_WRLCK, kPipeServerLockByte);
    if (fcntl(fd, F_OFD_SETLK, &alive) != 0) {
      int error = errno;
      close(fd);
      return ResultFromErrno(error, FailedCall::kLock);
    }
    if (lstat(lockPath, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // The umask is the whole process's, so the mode is set here.
      GiveGroup(fd, nullptr, mode, group);
      if (fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);
        return ResultFromErrno(error);
      }
      lockFd = fd;
      Record(lockId, held);
      return NO_ERROR;
    }
    close(fd);
  }
}

// Only a server's write lock counts: anyone who may read the file can take a
// read lock on it.
APIRET TestLock(const char* lockPath, const char* socketPath) {
  int fd = open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ResultFromErrno(errno);
  struct stat status;
  APIRET rc = ERROR_ACCESS_DENIED;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      TrustedUser(status.st_uid, socketPath)) {
    struct flock range = LockByte(F_WRLCK, kPipeConnectedLockByte);
    bool held = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_WRLCK;
    rc = held ? ERROR_PIPE_BUSY : ERROR_PATH_NOT_FOUND;
  }
  close(fd);
  return rc;
}

void MarkConnected(int lockFd, bool connected) {
  struct flock range = LockByte(connected ? F_WRLCK : F_UNLCK, kPipeConnectedLockByte);
  fcntl(lockFd, F_OFD_SETLK, &range);
}

// fchmod on a socket changes the socket, not its file; the file's own
// descriptor (a path only) reached through /proc changes the file.
APIRET SetMode(const char* path, const struct stat& made, mode_t mode, gid_t group) {
  bool groupWanted = (mode & S_IRWXG) != 0;
  if ((made.st_mode & 07777) == mode && (!groupWanted || made.st_gid == group)) return NO_ERROR;
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ResultFromErrno(errno);
  struct stat status;
  APIRET rc = ERROR_ACCESS_DENIED;
  char file[32];
  DescriptorPath(fd, file);
  if (fstat(fd, &status) != 0) {
    rc = ResultFromErrno(errno);
  } else if (status.st_dev == made.st_dev && status.st_ino == made.st_ino) {
    GiveGroup(-1, file, mode, group);
    rc = chmod(file, mode) == 0 ? NO_ERROR : ResultFromErrno(errno);
  }
  close(fd);
  return rc;
}

// A path-only descriptor of a link is the link's own. A stranger's file there
// that is no socket would be waited on for ever, since no server of a user
// we trust takes it over; the kernel refuses the connect to it only where we
// may not write it, so never for root.
int Connect(int fd, const char* path) {
  int file = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return errno;
  struct stat status;
  if (fstat(file, &status) != 0 || S_ISLNK(status.st_mode)) {
    close(file);
    return ELOOP;
  }
  if (!S_ISSOCK(status.st_mode) && !TrustedUser(status.st_uid, path)) {
    close(file);
    return EACCES;
  }
  sockaddr_un address;
  char name[32];
  DescriptorPath(file, name);
  socklen_t size = SetSocketAddress(address, name, std::strlen(name));
  int error = connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 ? 0 : errno;
  // The name of an open descriptor is missing only without /proc (a bare
  // chroot): the path itself then, just found to be no link.
  if (error == ENOENT) {
    size = SetSocketAddress(address, path, std::strlen(path));
    if (size != 0)
      error = connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 ? 0 : errno;
  }
  close(file);
  return error;
}

bool Trusted(int fd, const char* socketPath) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return TrustedUser(peer.uid, socketPath);
}

}  // namespace PipeFiles
