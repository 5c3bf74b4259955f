#include "splitlog/splitter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/pipes.h"
#include "splitlog/drop_counts.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channels.h"
#include "splitlog/service_status.h"
#include "splitlog/stats.h"
#include "support/input_pipe.h"
#include "support/sys_messages.h"
#include "support/tasks.h"
#include "support/termination.h"

namespace {

constexpr char kInputPipe[] = "\\PIPE\\KorvelTransLog";
constexpr std::size_t kInputNameSize = 128;

constexpr std::int32_t kWriterPriority = 3;

// The two output pipes, each with its own writer task.
struct OutputPipe {
  const char* path;
  const char* failure;  // said when the pipe cannot be created
  DropCounts::Pipe counts;
  ServiceStatus::Pipe status;
  const char* writerName;
};
constexpr OutputPipe kOutputPipes[] = {
    {"\\PIPE\\KorvelSMTPLog", "Failed to open SMTP output pipe", DropCounts::kSmtp,
     ServiceStatus::kSmtp, "PipeSWriter"},
    {"\\PIPE\\KorvelPOPLog", "Failed to open POP output pipe", DropCounts::kPop,
     ServiceStatus::kPop, "PipePWriter"},
};
constexpr std::size_t kOutputPipeCount = sizeof kOutputPipes / sizeof kOutputPipes[0];
static_assert(kOutputPipeCount == OutputChannels::kOutputPipes, "the copies' budget counts them");

// A writer's task name: the pipe's writer name, and with several readers
// its instance's number from 1 ("PipeSWriter-2"), so that the system's
// tools tell the writers apart.
void WriterName(const OutputPipe& pipe, const OutputChannels::OutputChannel* instance,
                TaskName& name) {
  if (instance->readers == 1) {
    std::snprintf(name, sizeof name, "%s", pipe.writerName);
  } else {
    std::snprintf(name, sizeof name, "%s-%u", pipe.writerName,
                  static_cast<unsigned>(instance->instance + 1));
  }
}

// Creates the channel of `pipe` and starts its writers, one for each reader
// it may have at once; false after it said that the pipe could not be
// created.
bool StartOutput(const OutputPipe& pipe, OutputChannels::OutputChannel*& channel) {
  channel = OutputChannels::OpenOutputChannel(pipe.path);
  if (channel == nullptr) {
    Console::WriteLine(pipe.failure, Console::Priority::kError);
    return false;
  }
  DropCounts::Watch(pipe.counts, channel);
  ServiceStatus::Watch(pipe.status, channel);
  for (OutputChannels::OutputChannel* instance = channel; instance != nullptr;
       instance = instance->nextReader) {
    TaskName name;
    WriterName(pipe, instance, name);
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, kWriterPriority, name,
                               reinterpret_cast<std::uintptr_t>(instance));
  }
  return true;
}

bool following = false;

// Creates the output channels, waits for the input pipe and routes its lines
// to them until its end or a break; every way out of it is followed by
// "Finished.". True after a failure it reported.
//
// Following, each end of the input is followed by a new wait for it, with
// its notices, while the channels keep their readers, until a break or a
// failed open. An input that opened and brought no line is one more failed
// try of the wait, so that a server that lets its reader in and closes at
// once is met five times a second, each time with its "opened" line only.
bool SplitInput(OutputChannels::OutputChannel* (&channels)[kOutputPipeCount]) {
  for (std::size_t i = 0; i < kOutputPipeCount; ++i) {
    if (!StartOutput(kOutputPipes[i], channels[i])) return true;
  }
  Stats::Start();
  ServiceStatus::Ready();

  char inputName[kInputNameSize];
  std::memcpy(inputName, kInputPipe, sizeof kInputPipe);
  bool waitBegun = false;
  std::uint32_t tries = 0;
  for (;;) {
    if (!waitBegun) {
      Console::Write("Opening pipe ");
      Console::Write(inputName, sizeof inputName);
      Console::Write(" for input.");
      Console::LineEnd();
      waitBegun = true;
      tries = 0;
    }

    HFILE input = 0;
    APIRET result = InputPipe::Open(inputName, input, tries);
    if (result != NO_ERROR) {
      SysMessages::ShowSystemMessage(result);
      Console::WriteLine("Failed to open input pipe.", Console::Priority::kError);
      // A break ends the wait with a "not there yet" code: it is reported like
      // a failed open, but it is the user's own stop, not a failure.
      return InputPipe::IsFailure(result);
    }

    bool broughtLine = false;
    if (!terminationRequested) {
      Console::WriteLine("Pipe successfully opened.");
      ServiceStatus::InputOpened();
      broughtLine = InputReader::ReadInput(input, channels[0], channels[1]);
      DosClose(input);
    }
    if (following && !broughtLine && !terminationRequested) {
      ServiceStatus::InputClosed();
      InputPipe::FailedTry(tries);
      // A break in the pause ends the run as one while reading does.
      if (!terminationRequested) continue;
    }
    InputPipe::WriteEndOfInput();
    if (!following || terminationRequested) return false;
    ServiceStatus::InputClosed();
    waitBegun = false;
  }
}

}  // namespace

// The output channels are never closed here: they live, with their writer
// tasks, until the process ends. Before it ends, the lines they still hold
// go to readers that take them, so that the last lines before the mail
// server's restart are not lost, and what was dropped is told.
void SetFollow(bool follow) { following = follow; }

bool RunSplitter() {
  OutputChannels::OutputChannel* channels[kOutputPipeCount] = {};
  bool failed = SplitInput(channels);
  ServiceStatus::Stopping();
  InputPipe::WriteFinished();
  OutputChannels::PassOnLinesAtEnd(channels, kOutputPipeCount);
  DropCounts::WriteAtEnd();
  return failed;
}
