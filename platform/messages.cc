/*
 * Turns result codes into readable text and reports pipe failures with it. A constant table pairs
 * each code with one line; DosGetMessage copies a line out by length, and GetMessageLine makes it
 * a NUL-terminated string without its line end, falling back to the bare number. ReportPipeFailure
 * builds on that string and hands a finished line to the console. Nothing here changes shared
 * state, so no call has to come before another.
 */
#include <cstring>

#include "platform/console.h"
#include "platform/fixed_text.h"
#include "platform/messages.h"

namespace {

struct MessageText {
  APIRET code;
  const char* text;
};

// One line for each result code that the layer returns.
constexpr MessageText kMessages[] = {
    {NO_ERROR, "The call succeeded.\n"},
    {ERROR_FILE_NOT_FOUND, "There is no file of that name.\n"},
    {ERROR_PATH_NOT_FOUND, "The pipe or path named does not exist.\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open, in this program or on the system.\n"},
    {ERROR_ACCESS_DENIED, "Access to the file, pipe or directory is not allowed.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to carry out the call.\n"},
    {ERROR_INVALID_PARAMETER, "A value passed to the call is not valid.\n"},
    {ERROR_INTERRUPT, "The call was cut short by a break.\n"},
    {ERROR_BROKEN_PIPE, "The other end of the pipe has gone.\n"},
    {ERROR_DISK_FULL, "There is no room left on the disk or in the directory.\n"},
    {ERROR_INVALID_NAME, "The name cannot be used for a file or pipe.\n"},
    {ERROR_NAME_TOO_LONG, "The name is too long.\n"},
    {ERROR_PIPE_BUSY, "The pipe is in use by another client.\n"},
    {ERROR_NO_DATA, "The pipe is being closed.\n"},
    {ERROR_PIPE_NOT_CONNECTED, "No client is connected to the pipe.\n"},
    {ERROR_MESSAGE_NOT_FOUND, "There is no message text for that number.\n"},
    {ERROR_TIMEOUT, "The time limit ran out before the call could finish.\n"},
};

}  // namespace

// Insertion texts and the message file are not used: every text comes from
// the table above, none of which has an insertion point. A text longer than
// the buffer is cut to the buffer's size.
APIRET DosGetMessage(const char**, std::uint32_t, char* buffer, std::uint32_t size,
                     std::uint32_t number, const char*, std::uint32_t* length) {
  // On this return `*length` is left unwritten, so a caller must set it beforehand or test the
  // result first.
  if (buffer == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  for (const MessageText& message : kMessages) {
    if (message.code != number) continue;
    std::size_t textLength = std::strlen(message.text);
    // No NUL is added, cut or not: the caller learns the end of the text only from `*length`.
    if (textLength > size) textLength = size;
    std::memcpy(buffer, message.text, textLength);
    *length = static_cast<std::uint32_t>(textLength);
    return NO_ERROR;
  }
  *length = 0;
  return ERROR_MESSAGE_NOT_FOUND;
}

void GetMessageLine(APIRET code, char* text, std::uint32_t size) {
  std::uint32_t length = 0;
  // `size` must be at least 1, since `size - 1` would wrap at 0; the character held back is for
  // the NUL.
  if (DosGetMessage(nullptr, 0, text, size - 1, code, kMessageFile, &length) != NO_ERROR) {
    FixedText<32> fallback;
    fallback.Put("error ");
    fallback.Put(code);
    // The number is cut to fit as well: code 9999 makes 10 characters, so with `size` 8 the length
    // is 7 and the text "error 9".
    length = fallback.used < size ? static_cast<std::uint32_t>(fallback.used) : size - 1;
    std::memcpy(text, fallback.text, length);
  }
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  // Both ways above keep `length` at `size - 1` or less, so the NUL stays inside the buffer.
  text[length] = '\0';
}

void ReportPipeFailure(const char* lead, const char* pipePath, APIRET code, bool withCode) {
  char reason[256];
  // The reason comes without its LF, so the code can follow it on the same line.
  GetMessageLine(code, reason, sizeof reason);
  // Room for the longest path and text, the lead and the code.
  FixedText<640> line;
  line.Put(lead);
  line.Put(pipePath);
  line.Put(": ");
  line.Put(reason);
  if (withCode) {
    line.Put(" (error ");
    line.Put(code);
    line.Put(")");
  }
  line.Put("\n");
  // One call for the whole line, so its parts are not reported separately.
  Console::Report(line.text, line.used);
}
