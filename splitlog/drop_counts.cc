#include "splitlog/drop_counts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/console.h"
#include "platform/fixed_text.h"
#include "platform/process.h"

namespace DropCounts {

namespace {

constexpr int kPipeCount = 2;
constexpr const char* kLabels[kPipeCount] = {"SMTP", "POP"};

std::atomic<OutputChannels::OutputChannel*> watched[kPipeCount] = {};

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
bool PutReaders(Line& line, const OutputChannels::OutputChannel* channel, bool atEnd) {
  bool anyLost = false;
  bool anyPlace = false;
  for (std::uint32_t place = 1; place <= OutputChannels::kMaxReaders; ++place) {
    const OutputChannels::OutputChannel* instance = channel;
    while (instance != nullptr && instance->place.load() != place) instance = instance->nextReader;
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
    // With one reader a pipe's losses are its reader's.
    if (channel != nullptr && channel->readers == 1 && counts.queueFull + counts.writeFailed > 0) {
      line.Put(", reader");
      PutEarlier(line, PutLoser(line, channel, atEnd));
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
  bool lost = Build(line, false);
  Console::WriteErrorNoWait(line.text, line.used, lost ? kLoss : Console::Priority::kInfo);
}

}  // namespace

void Initialize() { Process::InstallStatusHandler(WriteNow); }

void Watch(Pipe pipe, OutputChannels::OutputChannel* channel) { watched[pipe].store(channel); }

const OutputChannels::OutputChannel* Watched(Pipe pipe) { return watched[pipe].load(); }

void WriteAtEnd() {
  Line line;
  if (Build(line, true)) Console::WriteErrorNoWait(line.text, line.used, kLoss);
}

}  // namespace DropCounts
