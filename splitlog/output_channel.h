#pragma once
#include <array>
#include <atomic>
#include <cstdint>

#include "platform/pipes.h"
#include "support/count_sem.h"
#include "support/locks.h"

// One of splitlog's output pipes with its queue of lines. The reader of the
// transaction log queues lines with QueueLine and never waits; the channel's
// writer task, PipeWriter, waits for a reader of the pipe and passes the
// queued lines on in order. A line that finds no reader or no free slot is
// dropped.

constexpr std::uint32_t kSlotCount = 32;
// The longest line queued: a slot keeps the whole line, up to 128
// characters, with a terminator after it.
constexpr std::uint32_t kQueuedLineSize = 128;

struct QueueSlot {
  char* text;          // the NUL-terminated copy; nullptr when the slot is free
  std::uint32_t size;  // characters allocated for text, terminator included; 0 when free
};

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
};

// A new channel with no reader and an empty queue; nullptr after the
// system's text for the failure has been written.
OutputChannel* OpenOutputChannel(const char* name);
void CloseOutputChannel(OutputChannel*& channel);
// `line` holds up to 128 characters, NUL-terminated when shorter.
void QueueLine(OutputChannel* channel, const char* line);
// The body of a channel's writer task; `param` is the OutputChannel.
void PipeWriter(std::uintptr_t param);
