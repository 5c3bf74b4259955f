#pragma once
#include <cstddef>

// The process's basic services: start and end, the argument text, break
// delivery, the error stop and the end-of-program procedures.
namespace Process {

// Brings up the basic services; the first call of every program's main().
void Start(int argc, char** argv);

// Exit statuses of the normal end: the end of the data or a stop the user
// asked for, and a failure that the program has reported. The error stop has
// 9 of its own.
constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;

// The normal end: runs the end-of-program procedures, last registered first,
// flushes standard output and ends the process with `status`, even while
// other threads still wait in blocking calls.
[[noreturn]] void End(int status = kStatusDone);

// The argument words joined by single spaces, one space after the last word,
// empty words dropped; "" when there are none.
const char* ArgumentText();

// When the argument text holds anything but spaces and tabs: copies it from
// its first other character, at most `size` characters, with a NUL after a
// shorter text, and returns true. Otherwise returns false and leaves the
// buffer alone.
bool ReadArgumentText(char* buffer, std::size_t size);

// Ctrl+C (SIGINT) and Ctrl+\ (SIGQUIT) are breaks, and so are SIGTERM and
// SIGHUP (kill, a service manager's stop, a closed terminal), which take the
// Ctrl+Break path unless EndOnStopSignals makes them a stop. The installed handler is called on the
// main thread; when it returns true the process goes on and a blocking read, sleep or console write
// in progress is cut short. With no handler, or one that returns false, a break is the error stop
// of kind 21. Other signals keep their usual meaning.
using BreakHandlerProc = bool (*)();
BreakHandlerProc InstallBreakHandler(BreakHandlerProc handler);

// For the programs with no orderly end of their own (drainlog, feedlog):
// from now on SIGTERM and SIGHUP are no breaks but a clean stop. The
// end-of-program procedures and the layer's clean-up run (served pipes are
// removed), nothing is written, and the process ends by the signal itself,
// so that a shell sees 128+N and a service manager a clean stop. Ctrl+C and
// Ctrl+\ stay breaks. Called before Start, it holds from the first instant.
void EndOnStopSignals();

// SIGUSR1 asks the program for its status, as dd's own signal does. The
// procedure runs inside the signal handler, on whichever thread the signal
// meets, at any moment: it may only read atomics and write with
// Console::WriteError. It cuts nothing short: a read, wait, sleep or write in
// progress goes on as if the signal had not come. Without a procedure the
// signal keeps its default action.
using StatusProc = void (*)();
void InstallStatusHandler(StatusProc procedure);

// Kinds of internal error, by the numbers the report names.
constexpr int kIndexOutOfRange = 0;
constexpr int kValueOutOfRange = 1;
constexpr int kInvalidLocation = 3;
constexpr int kOverflow = 5;
constexpr int kZeroDivisor = 6;
constexpr int kUserBreak = 21;

// The error stop: one line on standard output naming the kind, the
// end-of-program procedures, status 9. Safe from any thread and from a
// signal handler. SIGSEGV is kind 3, SIGFPE kind 6.
[[noreturn]] void ErrorStop(int kind);
// The same, and `what` (what failed) on a line of standard error after it.
[[noreturn]] void ErrorStop(int kind, const char* what);

// Registers a procedure to run at the end of the program (at most 8; a ninth
// is an index out of range).
void AddExitProcedure(void (*procedure)());

}  // namespace Process
