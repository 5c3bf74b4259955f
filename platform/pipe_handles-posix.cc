/*
 * Maps pipe handles to a fixed table of slots. Allocate claims a slot under tableLock, Find
 * resolves its handle, and Free releases it after the caller has closed its descriptors.
 * FindServed and the clean-up at exit look only at slots whose serving flag the pipe calls have
 * set.
 */
#include <unistd.h>

#include <cstring>

#include "platform/internal.h"
#include "platform/pipe_handles.h"
#include "platform/process.h"

namespace PipeHandles {

namespace {

// Pipe handles start clear of the standard handles 0 to 2.
constexpr HFILE kFirstHandle = 16;

Slot slots[kHandleCount];
// Taken after serverLock where both are.
std::mutex tableLock;
bool cleanupSet = false;

// Async-signal-safe: it runs after the error stop too.
void RemoveServedPipes() {
  // Takes no lock, since a signal may have interrupted the thread that holds tableLock.
  for (Slot& slot : slots) {
    if (!slot.serving.load()) continue;
    PipeFiles::RemoveOwn(slot.socketPath, slot.socketId);
    PipeFiles::RemoveOwn(slot.swapPath, slot.swapId);
    PipeFiles::RemoveOwn(slot.lockPath, slot.lockId);
  }
}

}  // namespace

std::mutex serverLock;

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
    // AddInstance later points a further instance at the slot that holds the files.
    slots[i].first = i;
    slots[i].instanceLimit = slots[i].instances = 1;
    slots[i].connectedInstances = 0;
    slots[i].sendBufferSize = 0;
    slots[i].socketId.inode.store(0);
    slots[i].swapId.inode.store(0);
    slots[i].lockId.inode.store(0);
    return i;
  }
  return -1;
}

void Free(Slot& slot) {
  std::lock_guard<std::mutex> guard(tableLock);
  slot.used = false;
}

Slot* Find(HFILE handle) {
  // Handles 16 to 79 stand for slots 0 to 63.
  if (handle < kFirstHandle || handle >= kFirstHandle + kHandleCount) return nullptr;
  std::lock_guard<std::mutex> guard(tableLock);
  Slot* slot = &slots[handle - kFirstHandle];
  return slot->used ? slot : nullptr;
}

Slot* FindServer(HPIPE pipe) {
  Slot* slot = Find(pipe);
  return slot != nullptr && slot->server ? slot : nullptr;
}

Slot& At(int index) { return slots[index]; }

HFILE HandleOf(int index) { return kFirstHandle + static_cast<HFILE>(index); }

int FindServed(const char* socketPath) {
  for (int i = 0; i < kHandleCount; ++i) {
    // serving is tested first: an unserved slot may still hold an earlier pipe's path.
    if (slots[i].serving.load() && slots[i].first == i &&
        std::strcmp(slots[i].socketPath, socketPath) == 0)
      return i;
  }
  return -1;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // A repeated call does nothing: DosClose may pass a listenFd that DosConnectNPipe has closed.
  fd = -1;
}

}  // namespace PipeHandles
