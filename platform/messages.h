#pragma once
#include <cstdint>

#include "platform/result_codes.h"

// The system's message texts for result codes, from a table of our own; each
// text is one line ending in LF. A code without a text fails with 317.
APIRET DosGetMessage(const char** table, std::uint32_t count, char* buffer, std::uint32_t size,
                     std::uint32_t number, const char* file, std::uint32_t* length);

// The message file that every program names.
constexpr char kMessageFile[] = "OSO001.MSG";

// The text for `code` without its line end, for a line of the program's
// own, in `text` of `size` characters with a NUL after it; "error " and the
// code when there is none.
void GetMessageLine(APIRET code, char* text, std::uint32_t size);

// A pipe that could not be opened or served, in one line on standard error
// that waits as Console::Report does: `lead` ("drainlog: ", "feedlog: cannot
// create "), the pipe's path, ": " and the code's text, with " (error N)"
// after it when `withCode`.
void ReportPipeFailure(const char* lead, const char* pipePath, APIRET code, bool withCode);
