#pragma once
// For tests only, never the programs: moments inside the pipe calls that a
// test can act in, so that a race is made to happen every time rather than
// by chance.
namespace PipesTesting {
// Called by DosConnectNPipe with the listening socket's descriptor once it
// has taken a client, before that socket is closed. None by default.
using TakenHook = void (*)(int listenFd);
void SetTakenHook(TakenHook hook);

// Called by DosRead on a thread that takes breaks, after its look at the
// break count and just before the recv that blocks; nullptr calls nothing.
extern void (*beforeBlockingRecv)();
}  // namespace PipesTesting
