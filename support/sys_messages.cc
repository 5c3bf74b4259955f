#include "support/sys_messages.h"

#include "platform/console.h"
#include "platform/messages.h"

namespace SysMessages {

namespace {
constexpr std::uint32_t kBufferSize = kTextSize;
}  // namespace

void ShowSystemMessage(std::uint32_t code) {
  char buffer[kBufferSize];
  std::uint32_t length = 0;
  APIRET result = DosGetMessage(nullptr, 0, buffer, kBufferSize, code, kMessageFile, &length);
  if (result != NO_ERROR) {
    Console::Write("Message fault, error ", Console::Priority::kError);
    WriteDecimal(result);
    Console::LineEnd();
    return;
  }
  // A text that fills the whole buffer loses its last byte to the NUL rather
  // than having the NUL written past the buffer's end.
  if (length > kBufferSize - 1) length = kBufferSize - 1;
  buffer[length] = '\0';
  Console::Write(buffer, Console::Priority::kError);
}

void GetSystemText(std::uint32_t code, char (&text)[kTextSize]) {
  GetMessageLine(code, text, kTextSize);
}

void WriteDecimal(std::uint32_t value) {
  char digits[Console::kDecimalSize];
  Console::Write(digits, Console::FormatDecimal(value, digits));
}

}  // namespace SysMessages
