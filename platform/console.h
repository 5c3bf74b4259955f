#pragma once
#include <cstddef>

// Console text on standard output, unbuffered:
// - a text ends at its first NUL or after `length` characters;
// - every LF goes out as CR LF;
// - on a terminal (TERM set and not "dumb") control characters are shown
//   visibly (platform/control_filter.h); redirected, every byte is kept.
// A console that takes nothing holds a write, and the program, until a
// break. From the break on, such waits share kClosingWaitMs (the closing
// time) and what is not taken within it is dropped; a console that takes
// what it is given still gets every closing line.
namespace Console {

void Write(const char* text, std::size_t length);
void Write(const char* text);  // up to its NUL
// All `length` characters: a NUL is "^@" on a terminal, the byte redirected.
void WriteWhole(const char* text, std::size_t length);
void LineEnd();  // CR LF
void WriteLine(const char* text);
// Standard error, the bytes as they are. Never waits before the closing
// time: what is not taken at once is dropped. Async-signal-safe.
void WriteError(const char* text, std::size_t length);

constexpr int kClosingWaitMs = 250;

// The decimal digits of `value` and a NUL into `out` (kDecimalSize bytes);
// returns the count of digits. Async-signal-safe.
constexpr std::size_t kDecimalSize = 21;
std::size_t FormatDecimal(unsigned long long value, char* out);

}  // namespace Console
