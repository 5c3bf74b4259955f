#pragma once
#include <cstdint>

// Reports a failed system call in the system's own words.
namespace SysMessages {
// The system's text for `code` as delivered, with nothing added; or
// "Message fault, error " and the fetch's own result on a line of its own.
void ShowSystemMessage(std::uint32_t code);
void WriteDecimal(std::uint32_t value);
}  // namespace SysMessages
