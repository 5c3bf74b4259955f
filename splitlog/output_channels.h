#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pipes.h"
#include "support/locks.h"

// One of splitlog's output pipes with its queue of lines.
//
// The life of a line. The reader of the transaction log (the main thread)
// cuts it and calls QueueLine, which never waits:
// - no reader connected, or all 32 slots taken: the line is dropped and
//   counted so;
// - the queue empty, the writer task not in a write, and the main thread not
//   behind its input (the line is the last of the input that has come,
//   NoteInputHeld): QueueLine sends the line itself with one send that does
//   not wait, under the channel's lock. A line the pipe takes whole is done
//   with; of one it takes in part or not at all the rest goes into a slot,
//   as does a line whose send failed, so that the writer's own write meets
//   the failure;
// - otherwise a copy goes into the slot at putIndex and the writer is woken.
// The writer task, PipeWriter, sleeps until a line is queued or its reader
// hangs up, whichever comes first, and wakes for nothing else. Woken by a
// line, it marks itself in a write, takes the first queued line out of its
// slot, as the line of a single write, and sends it and every other queued
// line with one send that does not wait; it frees the slots of the lines the
// pipe took whole, and the first line not taken whole goes into a write that
// waits until the reader takes it. So a reader that stops reading is owed
// what the kernel holds, the line in that write and the 32 queued; every
// later line is dropped. Lines reach the reader in the order they were
// queued, whichever thread sent them.
//
// A pipe with several readers (SetReaders) is a chain of such records, one
// per instance of the pipe, each with its own reader, writer task, queue and
// counts; QueueLine is given the first and offers the line to each instance
// in turn, so a reader that stops reading loses only its own lines. The
// first also counts the pipe's lines. With several readers an instance
// whose reader leaves drops what its queue still holds: its next reader
// starts with the next line routed.

namespace OutputChannels {

// The readers a pipe may have at once.
constexpr std::uint32_t kMaxReaders = 16;

// A slot keeps a whole line, up to 128 characters (InputReader::kLineSize),
// with a terminator after it.
constexpr std::uint32_t kSlotCount = 32;

struct QueueSlot {
  char* text;          // the NUL-terminated copy; nullptr when the slot is free
  std::uint32_t size;  // characters allocated for text, terminator included; 0 when free
};

// Counts of a channel's lines. Each has one writer (QueueLine the first four,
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
  // Set under the lock when the writer takes lines, cleared when its write
  // is done: while it is set QueueLine sends nothing itself.
  std::atomic<bool> writing;
  // Set under the lock by the writer as it finds the queue empty and goes to
  // sleep; the line queued next clears it and wakes the writer (WakePipe).
  std::atomic<bool> asleep;
  std::uint32_t putIndex;
  std::uint32_t takeIndex;
  std::array<QueueSlot, kSlotCount> slots;
  LineCounter routed;            // every line given to QueueLine
  LineCounter droppedNoReader;   // no reader connected
  LineCounter droppedQueueFull;  // all 32 slots taken (or no memory for the copy)
  LineCounter sentWhole;         // sent whole by QueueLine itself
  LineCounter writeFailed;       // taken by the writer, its write failed
  LineCounter passedOn;          // taken by the writer and written
  // With markDrops, under the lock: the lines this reader lost since the
  // last line queued for it, and for each queued line those lost before it,
  // which a marker line tells the reader before the line.
  std::uint32_t lostSinceLine;
  std::array<std::uint32_t, kSlotCount> lostBefore;
  // The instances of the pipe, chained from the first.
  OutputChannel* nextReader;  // nullptr for the last
  std::uint32_t readers;      // how many there are, on each
  std::uint32_t instance;     // this one's place, from 0
  LineCounter offered;        // given to this instance while its reader was connected
  LineCounter leftQueued;     // with several readers: in the queue as its reader left
  LineCounter missedByAll;    // on the first, with several readers: taken by no reader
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
// With several readers a line counts for the pipe (CountLines) by whether
// any reader was given it: dropped for want of a reader when none was
// connected, as queue full when no connected reader could take it. Each
// instance's readers' own losses are counted here: `routed` the lines given
// to them, `queueFull` those their full queue dropped, `writeFailed` those
// whose write failed or that were still queued as a reader left; with
// `atEnd` what the instance still holds for its reader counts as queue full.
LineCounts CountReaderLines(const OutputChannel* instance, bool atEnd);

// The instances that OpenOutputChannel gives each pipe from now on, 1 to
// kMaxReaders; 1 until set.
void SetReaders(std::uint32_t readers);
// From now on a reader that has lost lines (queue full, or no memory for a
// copy) first gets, before the next line it gets, one line of splitlog's
// own that says how many: "*** 917 LINES LOST HERE ***". The marker takes no
// slot, is counted by no count and goes out with that line. Off until set.
void SetMarkDrops(bool mark);

// A new channel with no reader and an empty queue, with its further
// instances chained to it; nullptr after the system's text for the failure
// has been written.
OutputChannel* OpenOutputChannel(const char* name);
void CloseOutputChannel(OutputChannel*& channel);
// `line` holds up to 128 characters, NUL-terminated when shorter. Only the
// one thread that routes lines calls it.
void QueueLine(OutputChannel* channel, const char* line);
// The thread that routes lines tells how many characters of its input it
// holds not yet routed. While it holds any, its lines go to the writer
// tasks, so that it catches up with its input rather than spend its time in
// sends, and the writers send them in batches. 0 until told.
void NoteInputHeld(std::uint32_t characters);
// The body of a channel's writer task; `param` is the OutputChannel, one
// task for each instance.
void PipeWriter(std::uintptr_t param);

// Called once the last line has been queued: waits until each channel's
// reader has been given every line the channel holds, or has gone, or has
// taken no line for a second, so that a stalled reader holds the end of the
// program at most that long. A null channel is passed over.
void PassOnLinesAtEnd(OutputChannel* const* channels, std::size_t count);

}  // namespace OutputChannels
