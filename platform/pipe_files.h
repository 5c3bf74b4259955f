#pragma once
// Within the OS layer: the files beside a pipe's socket and the checks on
// who is at either end, for the pipe calls' files (pipes-posix.cc and
// pipe_client-posix.cc). A server's lock file tells whether it lives and
// whether its instances are taken; the identity of each file it made lets it
// remove only its own; the peer credentials tell a client whom it reached.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include "platform/result_codes.h"

namespace PipeFiles {

// The identity of a file that this process made. The clean-up after the
// error stop reads it in a signal handler, so each half is atomic; an inode of
// 0 means none.
struct FileId {
  std::atomic<dev_t> device;
  std::atomic<ino_t> inode;
};

void Record(FileId& id, const struct stat& status);
// Whether the file at `path` is still the one recorded in `id`.
// Async-signal-safe.
bool StillThere(const FileId& id, const char* path);
// Removes the file at `path` only if it is still the one this process made,
// and forgets it. Async-signal-safe.
void RemoveOwn(const char* path, FileId& id);
// Whether a file at `path` belongs to another user.
bool Foreign(const char* path);

// Whether the pipes of the directory of `socketPath` are for its group too:
// the directory is open to its group (r-x). Its group in `group`.
bool OpenToGroup(const char* socketPath, gid_t& group);

// Takes the server's lock on the lock file at `lockPath`, a regular file of
// ours given `mode` and, for group bits in it, `group` (or else no group
// bits): 0 with the held descriptor in `lockFd` and the file
// recorded in `lockId`; 231 while a live server holds it; 5 for another
// user's file or one that is no regular file.
APIRET TakeLock(const char* lockPath, mode_t mode, gid_t group, int& lockFd, FileId& lockId);
// What a client refused at the socket beside the lock file learns from it,
// tested without taking anything: 231 while a server holds the byte that says
// its one instance is taken, 3 while none does or there is no lock file; 5
// when it is no regular file of a user trusted as the server (see Trusted),
// or a link.
APIRET TestLock(const char* lockPath, const char* socketPath);
// Takes or lets go of the byte that tells clients the one instance is taken.
void MarkConnected(int lockFd, bool connected);

// Gives the file just made at `path`, whose status was `made`, the `mode`
// and group as TakeLock does, unless it has them already. Without following
// a link there, and only while it is still that file, else 5.
APIRET SetMode(const char* path, const struct stat& made, mode_t mode, gid_t group);
// Connects the socket `fd` to the socket file at `path` without following a
// link there: 0, or the errno of the failure: ELOOP for a link, EACCES for a
// file that is no socket and belongs to no user trusted as a server (see
// Trusted).
int Connect(int fd, const char* path);

// Whether the server at the other end of the connected socket `fd` is one to
// read from: our own user, root, or the owner of the directory of
// `socketPath` (who controls it anyway).
bool Trusted(int fd, const char* socketPath);

}  // namespace PipeFiles
