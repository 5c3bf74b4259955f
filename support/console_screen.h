#pragma once
#include <cstddef>
#include <cstdint>

// The console size that a program's command line asks for.
namespace ConsoleScreen {
void SetScreenSize(std::uint32_t rows, std::uint32_t cols);
// The scanner works on the caller's text (of `size` characters, NUL-ended
// when shorter) and position; it never reads past the text's end.
void SkipBlanks(const char* argText, std::size_t size, std::uint32_t& scanPos);
void ReadNumber(const char* argText, std::size_t size, std::uint32_t& scanPos,
                std::uint32_t& value);
void SizeConsoleFromArguments();
}  // namespace ConsoleScreen
