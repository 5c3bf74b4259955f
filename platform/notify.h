#pragma once

// The service manager's notification protocol: one datagram of
// "NAME=value" lines to the socket that $NOTIFY_SOCKET names, a path or,
// with a leading '@', an abstract name. Without the variable, or with one
// that names no socket, nothing is sent.
namespace Notify {

// Reads $NOTIFY_SOCKET; called once, before any thread starts.
void Initialize();

// Sends `state` ("READY=1", "STATUS=...", lines joined by '\n') as one
// datagram, waiting while the manager's queue is full. A failed send is
// not reported: the program goes on as it would without a manager.
// Async-signal-safe, and safe from any thread, after Initialize.
void Send(const char* state);

}  // namespace Notify
