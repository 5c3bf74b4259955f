#pragma once
// Within the OS layer: the table behind the pipe handles of pipes.h, shared by
// the files that implement them.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/pipe_dir.h"
#include "platform/pipe_files.h"
#include "platform/pipes.h"

namespace PipeHandles {

constexpr int kHandleCount = 64;
constexpr std::size_t kSidePathSize = kSocketPathSize + sizeof kPipeLockSuffix;

struct Slot {
  bool used;
  bool server;
  int fd;  // the connection: the client end, or the server's accepted client; -1 when none
  // Server: the accepted client's ids, read once it is taken.
  std::uint32_t clientUid;
  std::uint32_t clientPid;
  int listenFd;  // server's first instance: -1 while every instance has a client
  int lockFd;    // server: holds the lock
  int wakeFd;    // server: an eventfd that PipeWake counts up and PipeWaitWake reads
  // Server: the slot of the pipe's first instance, which holds the files;
  // there, under serverLock, the instances allowed, made and with a client.
  int first;
  std::uint32_t instanceLimit;
  std::uint32_t instances;
  std::uint32_t connectedInstances;
  // Server's first instance: the bytes each client's send buffer holds
  // (DosCreateNPipe's outBufferSize), 0 for the smallest.
  std::uint32_t sendBufferSize;
  char socketPath[kSocketPathSize];
  char swapPath[kSidePathSize];
  char lockPath[kSidePathSize];
  PipeFiles::FileId socketId;
  PipeFiles::FileId swapId;  // only while the swap file is there
  PipeFiles::FileId lockId;
  // The socket's and lock file's modes, for the directory's group too when
  // it is open to them, and that group.
  mode_t socketMode;
  mode_t lockMode;
  gid_t directoryGroup;
  // Set once the server's files exist and are its own; the clean-up at the
  // end of the process, which may run in a signal handler, reads the paths
  // only while it is set.
  std::atomic<bool> serving;
};

// Guards the listening socket and the instance counts of every served pipe.
extern std::mutex serverLock;

// A cleared slot for a client end or a server instance, or -1 when all are
// used. The first server slot sets up the removal of served pipes' files at
// the end of the process.
int Allocate(bool server);
void Free(Slot& slot);
// The slot of a handle in use, or nullptr.
Slot* Find(HFILE handle);
// The same for a server pipe only.
Slot* FindServer(HPIPE pipe);
Slot& At(int index);
HFILE HandleOf(int index);
// The first instance of the pipe at `socketPath` that this process serves,
// or -1. Under serverLock.
int FindServed(const char* socketPath);

// Closes `fd` if open and marks it closed.
void CloseFd(int& fd);

}  // namespace PipeHandles
