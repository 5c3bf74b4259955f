#include "splitlog/drop_counts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/console.h"
#include "platform/fixed_text.h"
#include "platform/process.h"

namespace DropCounts {

namespace {

// A line that counts a loss is a warning in the journal.
constexpr Console::Priority kLoss = Console::Priority::kWarning;

// The line is built without allocation or locks, since SIGUSR1 builds it in
// its signal handler. 4095 characters hold it with every count at its
// largest, for 16 readers on each pipe.
using Line = FixedText<4096>;

// " (alice, pid 4410)" for the last reader that lost lines at `instance`;
// gives how many other readers lost lines there before it.
std::uint32_t PutLoser(Line& line, const OutputChannels::OutputChannel* instance, bool atEnd) {
  OutputChannels::ReaderNameText reader;
  std::uint32_t earlier = 0;
  if (!OutputChannels::LastLoser(instance, atEnd, reader, earlier)) return 0;
  line.Put(" (");
  line.Put(reader.name);
  line.Put(", pid ");
  line.Put(reader.pid);
  line.Put(")");
  return earlier;
}

void PutEarlier(Line& line, std::uint32_t earlier) {
  if (earlier == 0) return;
  line.Put(", +");
  line.Put(earlier);
  line.Put(" earlier");
}

// With several readers on a pipe, what each instance's readers lost, after
// the pipe's counts, the instances in the order they first took a reader:
// " [reader 1: 0 lost, reader 2 (alice, pid 4410): 917 lost (917 queue
// full, 0 write failed)]". An instance that never had a reader is left out.
// True when any reader lost a line.
bool PutReaders(Line& line, const OutputChannels::OutputPipe& pipe, bool atEnd) {
  bool anyLost = false;
  bool anyPlace = false;
  for (std::uint32_t place = 1; place <= OutputChannels::kMaxReaders; ++place) {
    const OutputChannels::OutputChannel* instance = OutputChannels::InstanceAt(&pipe, place);
    if (instance == nullptr) break;
    OutputChannels::LineCounts counts = OutputChannels::CountReaderLines(instance, atEnd);
    std::uint64_t lost = counts.queueFull + counts.writeFailed;
    line.Put(anyPlace ? ", reader " : " [reader ");
    anyPlace = true;
    line.Put(place);
    std::uint32_t earlier = lost > 0 ? PutLoser(line, instance, atEnd) : 0;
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
      PutEarlier(line, earlier);
    }
  }
  if (anyPlace) line.Put("]");
  return anyLost;
}

// Builds the line and tells whether any line was lost while a reader was
// connected (queue full, write failed). Lines dropped for want of a reader
// are the normal lot of a pipe that nobody watches, and do not count so.
bool Build(Line& line, bool atEnd) {
  bool lostToAReader = false;
  line.Put("splitlog: ");
  for (const OutputChannels::OutputPipe& pipe : OutputChannels::outputPipes) {
    bool opened = pipe.opened.load(std::memory_order_acquire);
    OutputChannels::LineCounts counts =
        opened ? OutputChannels::CountLines(&pipe, atEnd) : OutputChannels::LineCounts{};
    std::uint64_t dropped = counts.noReader + counts.queueFull + counts.writeFailed;
    if (&pipe != &OutputChannels::outputPipes[0]) line.Put("; ");
    line.Put(pipe.label);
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
    // With one reader a pipe's losses are its reader's.
    if (opened && pipe.readers == 1 && counts.queueFull + counts.writeFailed > 0) {
      line.Put(", reader");
      PutEarlier(line, PutLoser(line, &pipe.channels[0], atEnd));
    }
    if (opened && pipe.readers > 1) lostToAReader = PutReaders(line, pipe, atEnd) || lostToAReader;
  }
  line.Put("\n");
  return lostToAReader;
}

// Lines still queued for a connected reader may yet reach it: the status
// counts them as neither routed away nor dropped.
void WriteNow() {
  Line line;
  bool lost = Build(line, false);
  Console::WriteErrorNoWait(line.text, line.used, lost ? kLoss : Console::Priority::kInfo);
}

}  // namespace

void Initialize() { Process::InstallStatusHandler(WriteNow); }

void WriteAtEnd() {
  Line line;
  if (Build(line, true)) Console::WriteErrorNoWait(line.text, line.used, kLoss);
}

}  // namespace DropCounts
