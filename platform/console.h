#pragma once
#include <cstddef>

// Console text on standard output, unbuffered:
// - a text ends at its first NUL or after `length` characters;
// - every LF goes out as CR LF;
// - on a terminal (TERM set and not "dumb") control characters are shown
//   visibly (platform/control_filter.h); redirected, every byte is kept,
//   unless ShowControlsAlways asked for the terminal's way everywhere.
// A console that takes nothing holds a write, and the program, until a
// break. From the break on, such waits share kClosingWaitMs (the closing
// time) and what is not taken within it is dropped; a console that takes
// what it is given still gets every closing line.
//
// Where standard output or standard error is the journal's stream (the
// device and inode that $JOURNAL_STREAM names, looked at once a run), every
// line written there begins with its priority, "<3>", "<4>" or "<6>", so
// that no log line can choose its own; a NUL ends a line there, as an LF
// does. A write's priority is that of the line it begins; one that goes on
// with a line leaves it alone. What goes to standard error, and the error
// stop's report, never goes on with a line of console text (the two streams
// are one under systemd): it ends an open one first. Anywhere else nothing
// is added.
namespace Console {

// The journal's levels, as syslog numbers them.
enum class Priority : char { kError = '3', kWarning = '4', kInfo = '6' };

void Write(const char* text, std::size_t length, Priority priority = Priority::kInfo);
void Write(const char* text, Priority priority = Priority::kInfo);  // up to its NUL
// All `length` characters: a NUL is "^@" on a terminal, the byte redirected.
void WriteThroughNuls(const char* text, std::size_t length, Priority priority = Priority::kInfo);
void LineEnd();  // CR LF
void WriteLine(const char* text, Priority priority = Priority::kInfo);
// Standard error, whole lines, the bytes as they are. Never waits before the
// closing time: what is not taken at once is dropped. Async-signal-safe.
void WriteErrorNoWait(const char* text, std::size_t length, Priority priority = Priority::kInfo);
// Standard error, waiting as long as it takes, as stdio does: a report
// that a program ends with, in pieces if need be.
void Report(const char* text, std::size_t length, Priority priority = Priority::kError);

// As WriteThroughNuls, and on a terminal in reverse video; anywhere else nothing
// is added.
void WriteReverse(const char* text, std::size_t length, Priority priority = Priority::kInfo);

// From now on control characters are shown visibly wherever standard output
// goes, as on a terminal.
void ShowControlsAlways();

// Whether standard output is a terminal, TERM set and not "dumb": one that
// gets the program's own sequences.
bool OutputIsTerminal();

// Whether standard output is the journal's stream.
bool OutputIsJournal();

constexpr int kClosingWaitMs = 250;

// The decimal digits of `value` and a NUL into `out` (kDecimalSize bytes);
// returns the count of digits. Async-signal-safe.
constexpr std::size_t kDecimalSize = 21;
std::size_t FormatDecimal(unsigned long long value, char* out);

}  // namespace Console
