#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pipes.h"
#include "support/count_sem.h"
#include "support/locks.h"

// One of splitlog's output pipes with its queue of lines. The reader of the
// transaction log queues lines with QueueLine and never waits; the channel's
// writer task, PipeWriter, waits for a reader of the pipe and passes the
// queued lines on in order. A line that finds no reader or no free slot is
// dropped.

namespace OutputChannels {

// A slot keeps a whole line, up to 128 characters (InputReader::kLineSize),
// with a terminator after it.
constexpr std::uint32_t kSlotCount = 32;

struct QueueSlot {
  char* text;          // the NUL-terminated copy; nullptr when the slot is free
  std::uint32_t size;  // characters allocated for text, terminator included; 0 when free
};

// Counts of a channel's lines. Each has one writer (QueueLine the first three,
// the writer task the other two), so a relaxed load and store count it: no
// lock, no locked instruction, no system call per line; and any thread, a
// signal handler too, may read them.
using LineCounter = std::atomic<std::uint64_t>;
static_assert(LineCounter::is_always_lock_free);

struct OutputChannel {
  Lock lock;  // guards slots, putIndex, takeIndex and the clearing of connected
  HPIPE pipe;
  // Set by the writer without the lock and cleared under it; atomic so that
  // the reader's look at it under the lock is no data race.
  std::atomic<bool> connected;
  std::uint32_t putIndex;
  std::uint32_t takeIndex;
  CountSem::Semaphore* available;  // one unit for each line queued and not yet taken
  std::array<QueueSlot, kSlotCount> slots;
  LineCounter routed;            // every line given to QueueLine
  LineCounter droppedNoReader;   // no reader connected
  LineCounter droppedQueueFull;  // all 32 slots taken (or no memory for the copy)
  LineCounter writeFailed;       // taken by the writer, its write failed
  LineCounter passedOn;          // taken by the writer and written
};

// What became of a channel's lines so far, as any thread, a signal handler
// too, may read it. With `atEnd` the lines that the channel still holds count
// as dropped as well, since the process is about to end without them: for
// want of a reader when its reader has gone, as queue full when a reader was
// there and did not take them.
struct LineCounts {
  std::uint64_t routed;
  std::uint64_t noReader;
  std::uint64_t queueFull;
  std::uint64_t writeFailed;
};
LineCounts CountLines(const OutputChannel* channel, bool atEnd);

// A new channel with no reader and an empty queue; nullptr after the
// system's text for the failure has been written.
OutputChannel* OpenOutputChannel(const char* name);
void CloseOutputChannel(OutputChannel*& channel);
// `line` holds up to 128 characters, NUL-terminated when shorter.
void QueueLine(OutputChannel* channel, const char* line);
// The body of a channel's writer task; `param` is the OutputChannel.
void PipeWriter(std::uintptr_t param);

// Called once the last line has been queued: waits until each channel's
// reader has been given every line the channel holds, or has gone, or has
// taken no line for a second, so that a stalled reader holds the end of the
// program at most that long. A null channel is passed over.
void PassOnQueuedLines(OutputChannel* const* channels, std::size_t count);

}  // namespace OutputChannels
