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
}  // namespace Console
