#pragma once
// What the OS layer keeps to itself: declarations that only platform/ code
// calls (and the OS layer's own test probes), apart from the public headers.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/console.h"

// How a break ends each wait. A break is SIGINT or SIGQUIT, and SIGTERM or
// SIGHUP unless Process::EndOnStopSignals made them a clean stop. Only the
// main thread takes breaks: every other thread blocks them from its start.
// The handler, in this order: counts the break, starts the console's closing
// time, writes the break pipe, shuts the named sockets down for reading,
// then calls the program's handler.
// - DosSleep: nanosleep ends with EINTR; the count tells a break from
//   another signal.
// - The pipe waits of pipe_wait-posix.cc (WaitFor: DosConnectNPipe, DosWrite,
//   PipeWaitInputOrReader, PipesTesting::WaitReady): the count is looked at
//   first, then the break pipe is polled beside the descriptor. Without a
//   break pipe the breaks stay blocked except inside ppoll, which EINTR then
//   ends.
// - DosRead: the count is looked at first, then the named socket's shutdown
//   ends its one blocking recv; with no name free, it waits as WaitFor does.
// - A console write that finds no room, on any thread: the break pipe is
//   polled beside the console; from then on the closing time bounds it.
// - Event semaphores and mutexes: a break does not end their waits.
// Standard output's flags are never changed: the console writes through a
// descriptor of its own.
constexpr int kBreakSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// The two of them that another program sends to ask for a stop.
inline bool IsStopSignal(int signal) { return signal == SIGTERM || signal == SIGHUP; }

inline void AddBreakSignals(sigset_t& set) {
  for (int signal : kBreakSignals) sigaddset(&set, signal);
}

// Blocks the break signals on the calling thread, the mask before in `old`.
inline void HoldBreaks(sigset_t& old) {
  sigset_t breaks;
  sigemptyset(&breaks);
  AddBreakSignals(breaks);
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
}

namespace Process {

// How many breaks have arrived so far.
unsigned BreakCount();
// Whether the calling thread takes the breaks (only the main thread does).
bool TakesBreaks();
// Readable from the first break on, for ever; -1 before Start.
int BreakFd();
// Names the socket a thread that takes breaks is about to read with one
// blocking call, and takes the name back after it. False when no name is
// free. Only for a socket that nothing else reads: it stays shut.
bool NameBreakSocket(int fd);
void UnnameBreakSocket(int fd);

// The layer's own clean-ups (removing served pipes, putting a terminal's
// mode back), run after the end-of-program procedures on every end, first
// added first. Each must be async-signal-safe; at most 4.
void AddPlatformCleanup(void (*cleanup)());

// SIGUSR1 is caught from now on: a request that comes before
// InstallStatusHandler is answered by it. For platform/status_at_load-posix.cc.
void CatchStatusRequests();
// SIGUSR1 is ignored from now on. For platform/status_ignored-posix.cc.
void IgnoreStatusRequests();

}  // namespace Process

namespace Console {

// The program's own bytes for standard output (escape sequences, the error
// stop's report) as they are, with the waits of console text; false when
// not all went out. On the journal's stream they are whole lines, as
// WriteErrorNoWait's are. Async-signal-safe.
bool WriteUnfiltered(const char* bytes, std::size_t count, Priority priority = Priority::kInfo);
// The program is ending: from now on a console write that waits draws on
// the closing time. Async-signal-safe.
void StartClosing();
// All `count` bytes to `fd`, through interrupted writes; false when a write
// fails. Async-signal-safe.
bool WriteBytes(int fd, const char* bytes, std::size_t count);
// The same for standard output or standard error (`fd`), in pieces of
// lines, with the journal's prefix where `fd` is the journal's stream.
bool WriteStandard(int fd, const char* bytes, std::size_t count, Priority priority);
// Console::WriteErrorNoWait of `text` and a line end, one line on the journal's
// stream. Async-signal-safe.
void WriteErrorLineNoWait(const char* text, std::size_t length, Priority priority);
// Whether standard output is a terminal whose TERM is set and not "dumb":
// the one check before any escape sequence is written.
bool IsTerminal();

}  // namespace Console

// A Unix-domain socket's address of the `length` bytes of `name`, a path
// (ended by the kernel) or an abstract name; the size to pass with it, or 0
// for a name that is empty or longer than an address holds.
inline socklen_t SetSocketAddress(sockaddr_un& address, const char* name, std::size_t length) {
  if (length == 0 || length > sizeof address.sun_path) return 0;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

// The moment `milliseconds` from now on the monotonic clock, which a change
// of the wall clock cannot move.
timespec MonotonicDeadline(std::uint32_t milliseconds);
// What is left until `deadline`, nothing once it has passed: as a timespec
// for ppoll, and in whole milliseconds, rounded up, for poll.
timespec TimeLeft(const timespec& deadline);
int MillisecondsLeft(const timespec& deadline);
