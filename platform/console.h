#pragma once
#include <cstddef>

// Console text output on standard output. A text goes out up to its first
// NUL or `length` characters; every LF goes out as CR LF, whatever precedes
// it. Writes are unbuffered, so text reaches the console as it is written.
//
// A console that takes no bytes (`splitlog | less` scrolled back, a stalled
// journal) holds a write for as long as it stays so, and the program with it.
// A break ends such a wait: from the break on, the console has at most
// kClosingWaitMs in all to take what is still written (the closing lines),
// and what it does not take by then is dropped.
namespace Console {
void Write(const char* text, std::size_t length);
void Write(const char* text);  // up to its NUL
void LineEnd();                // CR LF
void WriteLine(const char* text);

constexpr int kClosingWaitMs = 250;

// Within the OS layer: the program's own bytes for standard output (escape
// sequences, the error stop's report) as they are, with the same waits as
// console text; false when not all of them went out. Async-signal-safe.
bool WriteUnfiltered(const char* bytes, std::size_t count);
// Within the OS layer, from the break handler and the error stop: the
// program is ending, so a console write that waits now ends its wait and the
// closing time begins. Async-signal-safe.
void StartClosing();
// Within the OS layer: all `count` bytes to `fd` as they are, carrying on
// after an interrupted write; false when a write fails. Async-signal-safe.
bool WriteBytes(int fd, const char* bytes, std::size_t count);
// Whether standard output is a terminal that takes escape sequences (its
// TERM names a type other than "dumb"), so that redirected output never
// holds one.
bool IsTerminal();
}  // namespace Console
