#include "drainlog/drain.h"

#include <cstdint>
#include <cstring>

#include "platform/messages.h"
#include "platform/pipe_dir.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/timer.h"

namespace {

constexpr char kDefaultName[] = "KorvelTransLog";
constexpr std::uint32_t kReadSize = 256;

// One line on standard error, which is all drainlog ever says: the pipe and
// the system's text for the code.
void ReportOpenFailure(const char* pipePath, APIRET code) {
  ReportPipeFailure("drainlog: ", pipePath, code, false);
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
