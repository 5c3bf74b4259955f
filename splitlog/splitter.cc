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

// A writer's task name: the pipe's writer name, and with several readers
// its instance's number from 1 ("PipeSWriter-2"), so that the system's
// tools tell the writers apart.
void WriterName(const OutputChannels::OutputChannel& instance, TaskName& name) {
  const OutputChannels::OutputPipe& pipe = *instance.outputPipe;
  if (pipe.readers == 1) {
    std::snprintf(name, sizeof name, "%s", pipe.writerName);
  } else {
    std::snprintf(name, sizeof name, "%s-%u", pipe.writerName,
                  static_cast<unsigned>(instance.instance + 1));
  }
}

// Opens `pipe` and starts its writers, one for each reader it may have at
// once; false after it said that the pipe could not be created.
bool StartOutput(OutputChannels::OutputPipe& pipe) {
  if (!OutputChannels::OpenOutputPipe(pipe)) {
    Console::WriteLine(pipe.failure, Console::Priority::kError);
    return false;
  }
  for (std::uint32_t i = 0; i < pipe.readers; ++i) {
    TaskName name;
    WriterName(pipe.channels[i], name);
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, kWriterPriority, name,
                               reinterpret_cast<std::uintptr_t>(&pipe.channels[i]));
  }
  return true;
}

bool following = false;

// Opens the output pipes, waits for the input pipe and routes its lines to
// them until its end or a break; every way out of it is followed by
// "Finished.". True after a failure it reported.
//
// Following, each end of the input is followed by a new wait for it, with
// its notices, while the output pipes keep their readers, until a break or a
// failed open. An input that opened and brought no line is one more failed
// try of the wait, so that a server that lets its reader in and closes at
// once is met five times a second, each time with its "opened" line only.
bool SplitInput() {
  for (OutputChannels::OutputPipe& pipe : OutputChannels::outputPipes) {
    if (!StartOutput(pipe)) return true;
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
      broughtLine =
          InputReader::ReadInput(input, &OutputChannels::outputPipes[OutputChannels::kSmtpPipe],
                                 &OutputChannels::outputPipes[OutputChannels::kPopPipe]);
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

// The output pipes are never closed here: they live, with their writer
// tasks, until the process ends. Before it ends, the lines they still hold
// go to readers that take them, so that the last lines before the mail
// server's restart are not lost, and what was dropped is told.
void SetFollow(bool follow) { following = follow; }

bool RunSplitter() {
  bool failed = SplitInput();
  ServiceStatus::Stopping();
  InputPipe::WriteFinished();
  OutputChannels::PassOnLinesAtEnd();
  DropCounts::WriteAtEnd();
  return failed;
}
