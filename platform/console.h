#pragma once
#include <cstddef>

// Console text output on standard output. A text goes out up to its first
// NUL or `length` characters; every LF goes out as CR LF, whatever precedes
// it. Writes are unbuffered, so text reaches the console as it is written.
namespace Console {
void Write(const char* text, std::size_t length);
void Write(const char* text);  // up to its NUL
void LineEnd();                // CR LF
void WriteLine(const char* text);
// Standard error, the bytes as they are: no console text, so no line-end
// rule. Async-signal-safe.
void WriteError(const char* text, std::size_t length);

// Within the OS layer: all `count` bytes to `fd` as they are, carrying on
// after an interrupted write; false when a write fails. Async-signal-safe.
bool WriteBytes(int fd, const char* bytes, std::size_t count);
// Whether standard output is a terminal that takes escape sequences (its
// TERM names a type other than "dumb"), so that redirected output never
// holds one.
bool IsTerminal();
}  // namespace Console
