#pragma once
#include <cstddef>

// The service manager's notification protocol: one datagram of
// "NAME=value" lines to the socket that $NOTIFY_SOCKET names, a path or,
// with a leading '@', an abstract name. Without the variable, or with one
// that names no socket, nothing is sent and no thread is started.
//
// A notification never waits. The state to send goes into one pending
// slot, where a later state replaces the lines of the names it gives again
// and keeps the others: READY=1 and STOPPING=1 stay with the latest STATUS=.
// A send takes the slot whole, without waiting. When the manager's queue is
// full (a manager that reads nothing), the state stays pending and is tried
// again at each later notification and by a thread of this layer after a
// pause of 100 ms, doubled after each try that finds the queue still full up
// to 10 s, and back to 100 ms once a send has gone; that thread sleeps with
// no time limit while nothing is pending. At the end of the program (every
// end: Process::End, the error stop, a stop signal) what is pending is tried
// once more and then given up. Any other failure gives the state up. No
// failure is reported: the program goes on as it would without a manager.
namespace Notify {

// The longest state, with its line ends; a longer one is not sent.
constexpr std::size_t kStateSize = 2047;

// Reads $NOTIFY_SOCKET and, when it names a socket, opens the socket of the
// sends and starts the thread of the retries (which blocks the breaks).
// Called once, on the main thread, before any other thread starts.
void Initialize();

// `state` ("READY=1", "STATUS=...", lines joined by '\n') into the pending
// slot. No system call: it waits only while another thread posts or sends,
// which never waits either, so it may be called under a lock that lines or
// the stop need.
void Post(const char* state);

// Sends what is pending, if anything, without waiting. Called after the
// Posts that made the state, outside any lock that lines or the stop need;
// since a send takes the latest state whole, two threads that post and then
// flush never let an older state follow a newer one.
void Flush();

// Post, then Flush.
void Send(const char* state);

// Each is safe from any thread after Initialize, but not from a signal
// handler (the handler could interrupt the thread that holds the slot).

}  // namespace Notify
