#pragma once
#include <cstdint>

// Reports a failed system call in the system's own words.
namespace SysMessages {
// The system's text for `code` as delivered, with nothing added; or
// "Message fault, error " and the fetch's own result on a line of its own.
// Either is an error to the journal.
void ShowSystemMessage(std::uint32_t code);
// The same text without its line end, for a line of the program's own, in
// `text` with a NUL after it; "error " and the code when there is none.
constexpr std::uint32_t kTextSize = 256;
void GetSystemText(std::uint32_t code, char (&text)[kTextSize]);
void WriteDecimal(std::uint32_t value);
}  // namespace SysMessages
