#include "splitlog/drop_counts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/console.h"
#include "platform/process.h"

namespace DropCounts {

namespace {

constexpr int kPipeCount = 2;
constexpr const char* kLabels[kPipeCount] = {"SMTP", "POP"};

std::atomic<OutputChannels::OutputChannel*> watched[kPipeCount] = {};

// The line is built without allocation or locks, since SIGUSR1 builds it in
// its signal handler. 4096 characters hold it with every count at its
// largest, for 16 readers on each pipe.
struct Line {
  char text[4096];
  std::size_t used = 0;

  void Put(const char* piece) {
    while (*piece != '\0' && used < sizeof text) text[used++] = *piece++;
  }
  void Put(std::uint64_t value) {
    char digits[Console::kDecimalSize];
    Console::FormatDecimal(value, digits);
    Put(digits);
  }
};

// With several readers on a pipe, what each instance's readers lost, after
// the pipe's counts: " [reader 1: 0 lost, reader 2: 917 lost (917 queue
// full, 0 write failed)]". True when any reader lost a line.
bool PutReaders(Line& line, const OutputChannels::OutputChannel* channel, bool atEnd) {
  bool anyLost = false;
  line.Put(" [");
  for (const OutputChannels::OutputChannel* instance = channel; instance != nullptr;
       instance = instance->nextReader) {
    OutputChannels::LineCounts counts = OutputChannels::CountReaderLines(instance, atEnd);
    std::uint64_t lost = counts.queueFull + counts.writeFailed;
    if (instance != channel) line.Put(", ");
    line.Put("reader ");
    line.Put(instance->instance + 1);
    line.Put(": ");
    line.Put(lost);
    line.Put(" lost");
    if (lost > 0) {
      anyLost = true;
      line.Put(" (");
      line.Put(counts.queueFull);
      line.Put(" queue full, ");
      line.Put(counts.writeFailed);
      line.Put(" write failed)");
    }
  }
  line.Put("]");
  return anyLost;
}

// Builds the line and tells whether any line was lost while a reader was
// connected (queue full, write failed). Lines dropped for want of a reader
// are the normal lot of a pipe that nobody watches, and do not count so.
bool Build(Line& line, bool atEnd) {
  bool lostToAReader = false;
  line.Put("splitlog: ");
  for (int pipe = 0; pipe < kPipeCount; ++pipe) {
    const OutputChannels::OutputChannel* channel = watched[pipe].load();
    OutputChannels::LineCounts counts = channel != nullptr
                                            ? OutputChannels::CountLines(channel, atEnd)
                                            : OutputChannels::LineCounts{};
    std::uint64_t dropped = counts.noReader + counts.queueFull + counts.writeFailed;
    if (pipe > 0) line.Put("; ");
    line.Put(kLabels[pipe]);
    line.Put(" ");
    line.Put(counts.routed);
    line.Put(counts.routed == 1 ? " line, " : " lines, ");
    line.Put(dropped);
    line.Put(" dropped");
    if (counts.queueFull + counts.writeFailed > 0) lostToAReader = true;
    if (dropped > 0) {
      line.Put(" (");
      line.Put(counts.noReader);
      line.Put(" no reader, ");
      line.Put(counts.queueFull);
      line.Put(" queue full, ");
      line.Put(counts.writeFailed);
      line.Put(" write failed)");
    }
    if (channel != nullptr && channel->readers > 1) {
      lostToAReader = PutReaders(line, channel, atEnd) || lostToAReader;
    }
  }
  line.Put("\n");
  return lostToAReader;
}

// Lines still queued for a connected reader may yet reach it: the status
// counts them as neither routed away nor dropped.
void WriteNow() {
  Line line;
  Build(line, false);
  Console::WriteError(line.text, line.used);
}

}  // namespace

void Initialize() { Process::InstallStatusHandler(WriteNow); }

void Watch(Pipe pipe, OutputChannels::OutputChannel* channel) { watched[pipe].store(channel); }

const OutputChannels::OutputChannel* Watched(Pipe pipe) { return watched[pipe].load(); }

void WriteAtEnd() {
  Line line;
  if (Build(line, true)) Console::WriteError(line.text, line.used);
}

}  // namespace DropCounts
