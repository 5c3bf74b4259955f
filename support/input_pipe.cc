#include "support/input_pipe.h"

#include <cstdint>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/timer.h"
#include "support/termination.h"

namespace InputPipe {
namespace {

bool quiet = false;

bool NotYetAvailable(APIRET result) {
  return result == ERROR_PATH_NOT_FOUND || result == ERROR_PIPE_BUSY;
}

}  // namespace

APIRET Open(const char* pipePath, HFILE& pipe) {
  std::uint32_t tries = 0;
  return Open(pipePath, pipe, tries);
}

APIRET Open(const char* pipePath, HFILE& pipe, std::uint32_t& tries) {
  std::uint32_t action = 0;
  for (;;) {
    APIRET result = DosOpen(pipePath, &pipe, &action, 0, FILE_NORMAL, kReaderOpenFlag,
                            kReaderOpenMode, nullptr);
    if (!NotYetAvailable(result)) return result;
    FailedTry(tries);
    if (terminationRequested) return result;
  }
}

void SetQuiet(bool leaveOut) { quiet = leaveOut; }

void FailedTry(std::uint32_t& tries) {
  if (++tries == kTriesPerNotice) {
    if (!quiet) Console::WriteLine("Waiting for input pipe to be available");
    tries = 0;
  }
  DosSleep(kReaderRetryPauseMs);
}

bool IsFailure(APIRET result) { return result != NO_ERROR && !NotYetAvailable(result); }

void WriteEndOfInput() {
  if (!terminationRequested)
    Console::WriteLine("*** END OF DATA FROM PIPE ***");
  else if (Process::BreakWasStopSignal())
    Console::WriteLine("*** PROGRAM TERMINATED BY SIGNAL ***");
  else
    Console::WriteLine("*** PROGRAM TERMINATED FROM KEYBOARD ***");
}

void WriteFinished() { Console::WriteLine("Finished."); }

}  // namespace InputPipe
