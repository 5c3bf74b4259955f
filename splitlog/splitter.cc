#include "splitlog/splitter.h"

#include <cstdint>
#include <cstring>

#include "platform/console.h"
#include "platform/pipes.h"
#include "platform/timer.h"
#include "splitlog/drop_counts.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channel.h"
#include "support/sys_messages.h"
#include "support/tasks.h"
#include "support/termination.h"

namespace {

constexpr char kSmtpPipe[] = "\\PIPE\\KorvelSMTPLog";
constexpr char kPopPipe[] = "\\PIPE\\KorvelPOPLog";
constexpr char kInputPipe[] = "\\PIPE\\KorvelTransLog";
constexpr std::size_t kInputNameSize = 128;

constexpr std::int32_t kWriterPriority = 3;

// Open only what exists, read only, any sharing, not inherited, sequential,
// errors reported as result codes.
constexpr std::uint32_t kOpenFlags = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr std::uint32_t kOpenMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                                    OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYNONE |
                                    OPEN_ACCESS_READONLY;

// One waiting notice for every 16 attempts that find the pipe not yet there.
constexpr std::uint32_t kTriesPerNotice = 15;
constexpr std::uint32_t kRetryPauseMs = 200;

bool NotYetAvailable(APIRET result) {
  return result == ERROR_PATH_NOT_FOUND || result == ERROR_PIPE_BUSY;
}

// Steps 1 to 8 of the main flow; every way out of it is followed by
// "Finished.". True after a failure it reported.
bool SplitInput(OutputChannels::OutputChannel*& smtpChannel,
                OutputChannels::OutputChannel*& popChannel) {
  smtpChannel = OutputChannels::OpenOutputChannel(kSmtpPipe);
  if (smtpChannel == nullptr) {
    Console::WriteLine("Failed to open SMTP output pipe");
    return true;
  }
  DropCounts::Watch(DropCounts::kSmtp, smtpChannel);
  Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, kWriterPriority, "PipeSWriter",
                             reinterpret_cast<std::uintptr_t>(smtpChannel));

  popChannel = OutputChannels::OpenOutputChannel(kPopPipe);
  if (popChannel == nullptr) {
    Console::WriteLine("Failed to open POP output pipe");
    return true;
  }
  DropCounts::Watch(DropCounts::kPop, popChannel);
  Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, kWriterPriority, "PipePWriter",
                             reinterpret_cast<std::uintptr_t>(popChannel));

  char inputName[kInputNameSize];
  std::memcpy(inputName, kInputPipe, sizeof kInputPipe);
  Console::Write("Opening pipe ");
  Console::Write(inputName, sizeof inputName);
  Console::Write(" for input.");
  Console::LineEnd();

  HFILE input = 0;
  std::uint32_t action = 0;
  APIRET lastResult;
  std::uint32_t openTries = 0;
  for (;;) {
    lastResult =
        DosOpen(inputName, &input, &action, 0, FILE_NORMAL, kOpenFlags, kOpenMode, nullptr);
    bool notYet = NotYetAvailable(lastResult);
    if (notYet) {
      ++openTries;
      if (openTries > kTriesPerNotice) {
        Console::WriteLine("Waiting for input pipe to be available");
        openTries = 0;
      }
      DosSleep(kRetryPauseMs);
    }
    if (terminationRequested || !notYet) break;
  }

  // The loop leaves with a code that counts as not yet available only on a
  // break: reported like a failure, but the user's own stop.
  if (lastResult != NO_ERROR) {
    SysMessages::ShowSystemMessage(lastResult);
    Console::WriteLine("Failed to open input pipe.");
    return !NotYetAvailable(lastResult);
  }

  if (!terminationRequested) {
    Console::WriteLine("Pipe successfully opened.");
    InputReader::ReadInput(input, smtpChannel, popChannel);
    DosClose(input);
  }
  if (terminationRequested) {
    Console::WriteLine("*** PROGRAM TERMINATED FROM KEYBOARD ***");
  } else {
    Console::WriteLine("*** END OF DATA FROM PIPE ***");
  }
  return false;
}

}  // namespace

// The output channels are never closed here: they live, with their writer
// tasks, until the process ends. Before it ends, the lines they still hold
// go to readers that take them, so that the last lines before the mail
// server's restart are not lost, and what was dropped is told.
bool RunSplitter() {
  OutputChannels::OutputChannel* smtpChannel = nullptr;
  OutputChannels::OutputChannel* popChannel = nullptr;
  bool failed = SplitInput(smtpChannel, popChannel);
  Console::WriteLine("Finished.");
  OutputChannels::OutputChannel* const channels[] = {smtpChannel, popChannel};
  OutputChannels::PassOnQueuedLines(channels, sizeof channels / sizeof channels[0]);
  DropCounts::WriteAtEnd();
  return failed;
}
