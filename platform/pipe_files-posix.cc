#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe_dir.h"
#include "platform/pipe_files.h"

namespace {

constexpr std::size_t kSocketPathSize = sizeof(sockaddr_un::sun_path);

// One byte of the lock file.
struct flock LockByte(short type, off_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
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

// The server before us removes the lock file as it lets go, so a lock won on
// a file that is no longer the one at the path guards nothing: try again on
// the new one.
APIRET TakeLock(const char* lockPath, int& lockFd, FileId& lockId) {
  for (;;) {
    int fd = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ResultFromErrno(errno);
    struct flock alive = LockByte(F_WRLCK, kPipeServerLockByte);
    if (fcntl(fd, F_OFD_SETLK, &alive) != 0) {
      int error = errno;
      close(fd);
      return error == EAGAIN || error == EACCES ? ERROR_PIPE_BUSY : ResultFromErrno(error);
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(lockPath, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // Another user's file, put there since we looked.
      if (held.st_uid != geteuid()) {
        close(fd);
        return ERROR_ACCESS_DENIED;
      }
      lockFd = fd;
      Record(lockId, held);
      return NO_ERROR;
    }
    close(fd);
  }
}

bool LockHeld(const char* lockPath, off_t byte) {
  int fd = open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock range = LockByte(F_WRLCK, byte);
  bool held = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  close(fd);
  return held;
}

void MarkConnected(int lockFd, bool connected) {
  struct flock range = LockByte(connected ? F_WRLCK : F_UNLCK, kPipeConnectedLockByte);
  fcntl(lockFd, F_OFD_SETLK, &range);
}

bool Trusted(int fd, const char* socketPath) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  char directory[kSocketPathSize];
  std::strcpy(directory, socketPath);
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  struct stat status;
  return stat(directory, &status) == 0 && peer.uid == status.st_uid;
}

}  // namespace PipeFiles
