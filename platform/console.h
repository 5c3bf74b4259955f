#pragma once
#include <cstddef>

// Console text output on standard output. A text goes out up to its first
// NUL or `length` characters; every LF goes out as CR LF, whatever precedes
// it. Writes are unbuffered, so text reaches the console as it is written.
//
// A console that takes no bytes (`splitlog | less` scrolled back, a stalled
// journal) holds a write for as long as it stays so, and the program with it.
// A break ends such a wait: from the break on, the writes that find the
// console taking nothing may wait kClosingWaitMs in all (the closing time),
// and what a console does not take within it is dropped. A console that
// takes what it is given gets every closing line, however long the program
// takes to end.
//
// When standard output is a terminal (IsTerminal), the text cannot drive it:
// its control characters are shown visibly (platform/control_filter.h). Redirected
// output keeps every byte as it is.
namespace Console {
void Write(const char* text, std::size_t length);
void Write(const char* text);  // up to its NUL
// All `length` characters, a NUL among them going out as any other
// character does ("^@" on a terminal, the byte itself when redirected).
void WriteWhole(const char* text, std::size_t length);
void LineEnd();  // CR LF
void WriteLine(const char* text);
// Standard error, the bytes as they are: no console text, so no line-end
// rule. It never waits for a standard error that takes nothing: what it does
// not take at once is dropped, and in closing time what it does not take
// within what is left of it. Async-signal-safe.
void WriteError(const char* text, std::size_t length);

constexpr int kClosingWaitMs = 250;

// The decimal digits of `value` and a NUL into `out`, which has room for
// kDecimalSize; returns the count of digits. Async-signal-safe.
constexpr std::size_t kDecimalSize = 21;
std::size_t FormatDecimal(unsigned long long value, char* out);

}  // namespace Console
