#pragma once
// For tests only, never the programs: calls that look at a pipe from outside,
// and moments inside the pipe calls where a test can act, so that a race
// happens every time rather than by chance.
#include <cstdint>

#include "platform/pipes.h"

namespace PipesTesting {
// The states of a server pipe that PeekState reports.
constexpr std::uint32_t kDisconnected = 1;  // no client, not listening
constexpr std::uint32_t kListening = 2;     // waiting for a client
constexpr std::uint32_t kConnected = 3;     // a client is there
constexpr std::uint32_t kClosing = 4;       // the client has hung up
// The state of a server pipe, at once and without writing. 0 and the state;
// 87 for a handle that is no server pipe. A client that has only shut its
// sending side still reads, and counts as connected.
APIRET PeekState(HPIPE pipe, std::uint32_t* state);
// Waits until DosConnectNPipe (a server pipe without a client) or DosRead (a
// connected handle) would not block: 0 then, 640 after `milliseconds`, 95
// for a break.
APIRET WaitReady(HFILE handle, std::uint32_t milliseconds);

// Called by DosConnectNPipe with the listening socket's descriptor once it
// has taken a client, before that socket is closed. None by default.
using TakenHook = void (*)(int listenFd);
void SetTakenHook(TakenHook hook);

// Called by DosDisConnectNPipe, under the server's lock, just before it
// listens anew, as it does when every instance had a client. None by
// default.
using ListenAgainHook = void (*)();
void SetListenAgainHook(ListenAgainHook hook);

// Called by DosRead on a thread that takes breaks, after its look at the
// break count and just before the recv that blocks; nullptr calls nothing.
extern void (*beforeBlockingRecv)();
}  // namespace PipesTesting
