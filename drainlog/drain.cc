#include "drainlog/drain.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/messages.h"
#include "platform/pipe_dir.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/timer.h"

namespace {

constexpr char kDefaultName[] = "KorvelTransLog";
constexpr std::uint32_t kReadSize = 256;

// One line on standard error, which is all drainlog ever says: the pipe and
// the system's text for the code, without the text's own line end.
void ReportOpenFailure(const char* pipePath, APIRET code) {
  char text[256];
  std::uint32_t length = 0;
  if (DosGetMessage(nullptr, 0, text, sizeof text - 1, code, "OSO001.MSG", &length) != NO_ERROR) {
    length = static_cast<std::uint32_t>(
        std::snprintf(text, sizeof text, "system error %u", static_cast<unsigned>(code)));
  }
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  char line[sizeof text + Drain::kTextSize + 16];
  int used = std::snprintf(line, sizeof line, "drainlog: %s: %.*s\n", pipePath,
                           static_cast<int>(length), text);
  if (used > 0) Console::Report(line, std::min(static_cast<std::size_t>(used), sizeof line - 1));
}

}  // namespace

namespace Drain {

bool BuildPipePath(char (&pipePath)[kTextSize]) {
  // The argument text without its leading blanks, or the default name.
  char argText[kTextSize];
  if (!Process::ReadArgumentText(argText, sizeof argText)) std::strcpy(argText, kDefaultName);
  // A first word too long for pipePath would name some other pipe once cut:
  // so there is no pipe to read, and RunDrain ends as for any failed open.
  std::size_t nameLength = Process::FirstWordLength(argText, sizeof argText);
  return PipePathOfWord(argText, nameLength, pipePath, kTextSize, kRefuseTooLong) == NO_ERROR;
}

bool RunDrain() {
  char pipePath[kTextSize];
  if (!BuildPipePath(pipePath)) {
    ReportOpenFailure(pipePath, ERROR_NAME_TOO_LONG);
    return true;
  }

  // Wait for the pipe to be there: only "not found" is tried again.
  HFILE pipe = 0;
  std::uint32_t openAction = 0;
  APIRET openResult;
  for (;;) {
    openResult = DosOpen(pipePath, &pipe, &openAction, 0, FILE_NORMAL, kReaderOpenFlag,
                         kReaderOpenMode, nullptr);
    if (openResult != ERROR_PATH_NOT_FOUND) break;
    DosSleep(kReaderRetryPauseMs);
  }
  // A busy pipe has its reader already: drainlog is not needed, and ends
  // silently. Any other failure is one the user must hear of.
  if (openResult == ERROR_PIPE_BUSY) return false;
  if (openResult != NO_ERROR) {
    ReportOpenFailure(pipePath, openResult);
    return true;
  }

  char readBuffer[kReadSize];
  std::uint32_t byteCount = 0;
  do {
    if (DosRead(pipe, readBuffer, sizeof readBuffer, &byteCount) != NO_ERROR) byteCount = 0;
  } while (byteCount > 0);
  DosClose(pipe);
  return false;
}

}  // namespace Drain
