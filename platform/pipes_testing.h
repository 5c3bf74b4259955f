#pragma once
// For tests only, never the programs: a hold in the instant after a server
// has taken a client and before its listening socket goes, so that a test can
// bring a second client in just then, every time.
namespace PipesTesting {
// Called by DosConnectNPipe with the listening socket's descriptor once it
// has taken a client, before that socket is closed. None by default.
using TakenHook = void (*)(int listenFd);
void SetTakenHook(TakenHook hook);
}  // namespace PipesTesting
