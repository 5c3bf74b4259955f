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

// The length of the first word of `text`, which ends at a NUL or after
// `size` characters: what comes before its first space (a tab is no end of
// a word), or all of it when there is none.
std::size_t FirstWordLength(const char* text, std::size_t size);

// Breaks: Ctrl+C (SIGINT), Ctrl+\ (SIGQUIT), and SIGTERM and SIGHUP unless
// EndOnStopSignals makes them a stop. The handler runs on the main thread;
// true lets the process go on, with a blocking read, sleep or console write
// cut short (platform/internal.h says how). No handler, or false: the error
// stop of kind 21. Other signals keep their usual meaning.
using BreakHandlerProc = bool (*)();
BreakHandlerProc InstallBreakHandler(BreakHandlerProc handler);

// Whether the first break was SIGTERM or SIGHUP, a stop that another program
// asked for (kill, a service manager, a closed terminal), rather than Ctrl+C
// or Ctrl+\ typed at the keyboard; false while no break has come.
bool BreakWasStopSignal();

// For programs with no orderly end of their own: SIGTERM and SIGHUP become a
// clean stop. The end-of-program procedures and the layer's clean-ups run,
// nothing is written, and the process ends by the signal itself (128+N to a
// shell). Ctrl+C and Ctrl+\ stay breaks. Called before Start, it holds from
// the first instant.
void EndOnStopSignals();

// SIGUSR1 asks for the program's status, as dd's signal does. The procedure
// runs in the signal handler, on any thread, at any moment: it may only read
// atomics and call Console::WriteErrorNoWait. It cuts no call short. Without a
// procedure the signal keeps its default action, unless the program links
// platform_status_at_load (splitlog and feedlog do): then it is caught from
// before the shared libraries start, and a request that came before the
// procedure is answered as soon as the procedure is installed. A program
// with no status to tell links platform_status_ignored instead (viewlog and
// drainlog do), which ignores the signal from that moment on. Before that,
// while the system loads the program, the default action holds, and ends it.
using StatusProc = void (*)();
void InstallStatusHandler(StatusProc procedure);

// Kinds of internal error, by the numbers the report names.
constexpr int kIndexOutOfRange = 0;
constexpr int kValueOutOfRange = 1;
constexpr int kInvalidLocation = 3;
constexpr int kOverflow = 5;
constexpr int kZeroDivisor = 6;
constexpr int kUserBreak = 21;

// The error stop: one line on standard output naming the kind (an error to
// the journal), the end-of-program procedures, status 9. Safe from any thread and from a
// signal handler. SIGSEGV is kind 3, SIGFPE kind 6.
[[noreturn]] void ErrorStop(int kind);
// The same, and `what` (what failed) on a line of standard error after it.
[[noreturn]] void ErrorStop(int kind, const char* what);

// Registers a procedure to run at the end of the program (at most 8; a ninth
// is an index out of range).
void AddExitProcedure(void (*procedure)());

}  // namespace Process
