#include "splitlog/stats.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/console.h"
#include "platform/fixed_text.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/timer.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channels.h"
#include "support/sys_messages.h"
#include "support/tasks.h"

namespace Stats {

namespace {

constexpr char kPipePath[] = "\\PIPE\\KorvelStats";
constexpr char kWriterName[] = "StatsWriter";

// The output pipes in the drop line's order, each labelled with the name
// its readers open it by.
constexpr std::size_t kPipeCount = OutputChannels::kOutputPipes;

// The largest text, 16 readers on each pipe with every count at its
// largest, is under 9000 characters. The send buffer takes all of it at
// once, so a reader never gets part of a text.
constexpr std::size_t kTextSize = 16384;
constexpr std::uint32_t kSendBufferSize = 65536;
static_assert(kTextSize <= kSendBufferSize);

// A reader that has not taken its text and gone by then is let go, so that
// none holds the pipe from the next for longer.
constexpr std::uint32_t kTakeLimit = 1000;  // milliseconds
// As the output pipes' writers.
constexpr std::uint32_t kConnectRetryPause = 200;  // milliseconds
constexpr std::int32_t kWriterPriority = 3;

bool enabled = false;
std::uint64_t startTime = 0;  // seconds since the Unix epoch
HPIPE pipe = 0;

// Built in one buffer on the writer's stack.
using Text = FixedText<kTextSize>;

void PutFamily(Text& text, const char* name, const char* type, const char* help) {
  text.Put("# HELP ");
  text.Put(name);
  text.Put(" ");
  text.Put(help);
  text.Put("\n# TYPE ");
  text.Put(name);
  text.Put(" ");
  text.Put(type);
  text.Put("\n");
}

// A sample's labels; a pipe of nullptr is none at all, a reader of 0 or a
// cause of nullptr none of that one.
struct Labels {
  const char* pipe;
  std::uint32_t reader;
  const char* cause;
};

void PutSample(Text& text, const char* name, const Labels& labels, std::uint64_t value) {
  text.Put(name);
  if (labels.pipe != nullptr) {
    text.Put("{pipe=\"");
    text.Put(labels.pipe);
    if (labels.reader > 0) {
      text.Put("\",reader=\"");
      text.Put(labels.reader);
    }
    if (labels.cause != nullptr) {
      text.Put("\",cause=\"");
      text.Put(labels.cause);
    }
    text.Put("\"}");
  }
  text.Put(" ");
  text.Put(value);
  text.Put("\n");
}

// The counts so far, read as SIGUSR1's drop line reads them.
void Build(Text& text) {
  const OutputChannels::OutputPipe* pipes[kPipeCount];
  const char* names[kPipeCount];
  OutputChannels::LineCounts counts[kPipeCount];
  for (std::size_t i = 0; i < kPipeCount; ++i) {
    const OutputChannels::OutputPipe* pipe = &OutputChannels::outputPipes[i];
    names[i] = pipe->name;
    pipes[i] = pipe->opened.load(std::memory_order_acquire) ? pipe : nullptr;
    counts[i] = pipes[i] != nullptr ? OutputChannels::CountLines(pipes[i], false)
                                    : OutputChannels::LineCounts{};
  }

  PutFamily(text, "korvel_lines_total", "counter", "Lines routed to each output pipe.");
  for (std::size_t i = 0; i < kPipeCount; ++i)
    PutSample(text, "korvel_lines_total", {names[i], 0, nullptr}, counts[i].routed);

  PutFamily(text, "korvel_lines_dropped_total", "counter",
            "Lines of each output pipe that no reader was given, by cause.");
  for (std::size_t i = 0; i < kPipeCount; ++i) {
    const char* name = "korvel_lines_dropped_total";
    PutSample(text, name, {names[i], 0, "no_reader"}, counts[i].noReader);
    PutSample(text, name, {names[i], 0, "queue_full"}, counts[i].queueFull);
    PutSample(text, name, {names[i], 0, "write_failed"}, counts[i].writeFailed);
  }

  PutFamily(text, "korvel_readers", "gauge", "Readers connected to each output pipe.");
  for (std::size_t i = 0; i < kPipeCount; ++i)
    PutSample(text, "korvel_readers", {names[i], 0, nullptr},
              pipes[i] != nullptr ? OutputChannels::ConnectedReaders(pipes[i]) : 0);

  PutFamily(text, "korvel_reader_lines_lost_total", "counter",
            "Lines lost by the readers in each place of an output pipe, by cause.");
  for (std::size_t i = 0; i < kPipeCount; ++i) {
    // The places as the drop line numbers them; one not yet taken has lost
    // nothing.
    std::uint32_t places = pipes[i] != nullptr ? pipes[i]->readers : 0;
    for (std::uint32_t reader = 1; reader <= places; ++reader) {
      const OutputChannels::OutputChannel* instance = OutputChannels::InstanceAt(pipes[i], reader);
      OutputChannels::LineCounts lost = instance != nullptr
                                            ? OutputChannels::CountReaderLines(instance, false)
                                            : OutputChannels::LineCounts{};
      const char* name = "korvel_reader_lines_lost_total";
      PutSample(text, name, {names[i], reader, "queue_full"}, lost.queueFull);
      PutSample(text, name, {names[i], reader, "write_failed"}, lost.writeFailed);
    }
  }

  PutFamily(text, "korvel_console_lines_total", "counter",
            "Lines that no pipe takes, written to standard output.");
  PutSample(text, "korvel_console_lines_total", {nullptr, 0, nullptr}, InputReader::ConsoleLines());

  PutFamily(text, "korvel_start_time_seconds", "gauge",
            "When splitlog started, in seconds since the Unix epoch.");
  PutSample(text, "korvel_start_time_seconds", {nullptr, 0, nullptr}, startTime);
}

// Each reader gets the text whole in its one send and then the end of the
// data at once. The writer waits for it to go before it lets the next in,
// so that the pipe has one reader at a time, as the other pipes have.
void StatsWriter(std::uintptr_t) {
  for (;;) {
    APIRET r = DosConnectNPipe(pipe);
    if (r == NO_ERROR) {
      Text text;
      Build(text);
      PipeBuffer whole{text.text, static_cast<std::uint32_t>(text.used)};
      std::uint32_t sent = 0;
      PipeWriteNoWait(pipe, &whole, 1, &sent);
      PipeEndOutput(pipe, kTakeLimit);
    }
    DosDisConnectNPipe(pipe);
    if (r != NO_ERROR) DosSleep(kConnectRetryPause);
  }
}

}  // namespace

void Enable() {
  enabled = true;
  startTime = static_cast<std::uint64_t>(std::time(nullptr));
}

// In the style of the suite's other notices, so that it is never taken for
// a log line: "*** NO STATS PIPE: The pipe is in use by another client. ***"
void Start() {
  if (!enabled) return;
  APIRET rc = DosCreateNPipe(kPipePath, &pipe, NP_ACCESS_OUTBOUND, kOutputPipeMode | 1,
                             kSendBufferSize, 0, 0);
  if (rc != NO_ERROR) {
    char reason[SysMessages::kTextSize];
    SysMessages::GetSystemText(rc, reason);
    Console::Write("*** NO STATS PIPE: ", Console::Priority::kError);
    Console::Write(reason);
    Console::Write(" ***");
    Console::LineEnd();
    return;
  }
  Tasks::CreateTaskWithParam(StatsWriter, kWriterPriority, kWriterName, 0);
}

}  // namespace Stats
