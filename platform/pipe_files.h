#pragma once
// Within the OS layer: the files beside a pipe's socket and the checks on
// who is at either end, for platform/pipes-posix.cc. A server's lock file
// tells clients and later servers whether it lives and whether its one
// instance is taken; the identity of each file it made lets it remove only
// its own; the peer credentials tell a client whom it reached.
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

// Takes the server's lock on the lock file at `lockPath`: 0 with the held
// descriptor in `lockFd` and the file recorded in `lockId`; 231 while a live
// server holds it; 5 for another user's file.
APIRET TakeLock(const char* lockPath, int& lockFd, FileId& lockId);
// Whether a server holds `byte` of the lock file, tested without taking it.
bool LockHeld(const char* lockPath, off_t byte);
// Takes or lets go of the byte that tells clients the one instance is taken.
void MarkConnected(int lockFd, bool connected);

// Whether the server at the other end of the connected socket `fd` is one to
// read from: our own user, root, or the owner of the directory of
// `socketPath` (who controls it anyway).
bool Trusted(int fd, const char* socketPath);

}  // namespace PipeFiles
