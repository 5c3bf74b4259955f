#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pipes.h"
#include "splitlog/backlog.h"
#include "support/locks.h"

// splitlog's output pipes, each an OutputPipe record, and their readers,
// each an OutputChannel record of the pipe: its queue of lines and its
// writer task.
//
// The life of a line:
// 1. The main thread reads and cuts it, and calls QueueLine on its pipe,
//    which never waits. With a backlog the line first goes into the pipe's
//    ring (8 to 10). QueueLine then offers it to each of the pipe's
//    instances in turn, under that instance's lock.
// 2. An instance with no reader connected is passed over; a line that no
//    instance has a reader for is dropped and counted as no reader.
// 3. Every slot of the instance's queue taken: the line is dropped for that
//    reader and counted as queue full; with several readers the pipe counts
//    it only when no reader took it (missedByAll).
// 4. QueueLine sends the line itself, from the caller's text, without
//    waiting and without a copy, when all of these hold:
//    - the queue is empty and the writer is not in a write (writing), so
//      no line of the queue can come after it;
//    - no loss waits to be marked (lostSinceLine is 0): a line after a loss
//      goes through the queue, where its marker goes with it;
//    - little input is held (NoteInputHeld, at most kSmallBacklog
//      characters), or the pipe has several readers, where a writer woken
//      per line per reader costs more than the sends.
//    What the pipe does not take of it, the rest of a line sent in part, is
//    copied into a slot as in 5, whatever the copies' budget, so that the
//    reader never gets half a line.
// 5. Otherwise a copy goes into the slot at putIndex and a sleeping writer
//    (asleep) wakes. A copy beyond kCopyBudget, or with no memory for it,
//    is dropped as for a full queue.
// 6. The writer (PipeWriter) takes the first line out of its slot, sends it
//    and the queued lines after it, each after its marker, in one send that
//    does not wait, and frees the slots of the lines taken whole.
// 7. The first line not taken whole, the rest of its marker first, goes out
//    in a write that waits.
// 8. The writer sleeps until a line is queued or its reader hangs up. With
//    markDrops, a reader that lost lines since its last one and whose queue
//    has run empty is first sent its marker by the writer, so that a loss
//    followed by silence is told at once.
//
// With a backlog (SetBacklog), every line goes into the pipe's ring, reader
// or none, and a reader that comes takes a detour:
// 9. Its writer fixes its place at the connect: the lines routed from then
//    on are its own (firstOwed), and until it is live (liveFrom) QueueLine
//    leaves them in the ring for it, counted as offered, instead of 3 to 5.
// 10. The writer waits up to 50 ms for a request (PipeReadRequest) and sends
//    from the ring the lines asked for, from before the place, and then the
//    LIVE line; a reader that asks nothing gets neither.
// 11. It sends from the ring the lines routed since the place, those that
//    the ring lost meanwhile counted and marked as queue full, until under
//    the lock it finds none left: from the next line on (liveFrom) QueueLine
//    offers the reader its lines as in 2 to 8, so none comes twice or never.
//
// So a reader that stops reading is owed what the kernel holds, the line in
// the waiting write and the queue's lines (32, or --queue N); later lines
// are dropped. Lines arrive in the order queued, whichever thread sent them.
//
// With several readers (SetReaders) a pipe has an instance for each, each
// with its own reader, writer, queue and counts, so a stalled reader loses
// only its own lines. A reader that leaves drops its queue, and its next
// reader starts with the next line routed; with one reader the next gets
// the lines still queued.

namespace OutputChannels {

// The readers a pipe may have at once.
constexpr std::uint32_t kMaxReaders = 16;

// The slots of each instance's queue (SetQueue): each keeps one line of up
// to 128 characters and its terminator.
constexpr std::uint32_t kQueueSlots = 32;
constexpr std::uint32_t kMinQueueSlots = 32;
constexpr std::uint32_t kMaxQueueSlots = 4096;

// The input the routing thread may hold beyond a line and still send the
// line itself, when the writer is idle: one more line at most (OfferLine).
constexpr std::uint32_t kSmallBacklog = 128;

// splitlog's output pipes: SMTP and POP.
constexpr std::uint32_t kOutputPipes = 2;

// The copies queued in all channels together take at most this many bytes
// (their characters and terminators), so that with the slots themselves
// (3.1 MB at most) the program's heap stays under 16 MB: 16 readers on each
// pipe with queues of 4096 slots of 128 characters would hold 16.8 MB of
// copies. A copy beyond it is dropped like one that finds its queue full.
// Queues that cannot reach it (32 slots, or few readers) count nothing.
constexpr std::uint64_t kCopyBudget = 12000000;

struct QueueSlot {
  char* text;          // the NUL-terminated copy; nullptr when the slot is free
  std::uint32_t size;  // characters allocated for text, terminator included; 0 when free
  // With markDrops: the lines lost just before this one, and whether the
  // line before them went out without a line end (the marker starts a line
  // of its own).
  std::uint32_t lostBefore;
  bool openBefore;
};

// Each count has one writer thread, so a plain load and store count it with
// no lock; any thread, a signal handler too, may read it.
using LineCounter = std::atomic<std::uint64_t>;
static_assert(LineCounter::is_always_lock_free);

// Who a reader is, for the messages: its user's name ("alice", or "uid
// 1234") and its process id. Written by one writer, read by any thread, a
// signal handler too, without a lock: the version is odd while the record
// changes, and a reader that sees it change under it reads again.
constexpr std::size_t kReaderNameSize = 32;  // characters, its NUL included
struct ReaderName {
  std::atomic<std::uint32_t> version;
  std::atomic<std::uint32_t> pid;
  std::atomic<std::uint64_t> words[kReaderNameSize / 8];  // the name, NUL-padded
};
struct ReaderNameText {
  char name[kReaderNameSize];
  std::uint32_t pid;
};
// False while the record has never been written.
bool ReadName(const ReaderName& record, ReaderNameText& text);

struct OutputPipe;

// One instance of an output pipe, its reader, queue and writer: with one
// reader, as splitlog has by default, the pipe's one queue and writer. The
// record keeps the name OutputChannel, since what a channel held before a
// pipe had several readers (its pipe handle, lock, queue and writer) is per
// reader; what the instances share is their OutputPipe's.
struct OutputChannel {
  Lock lock;  // guards slots, putIndex, takeIndex and the clearing of connected
  HPIPE pipe;
  std::atomic<bool> connected;  // set by the writer, cleared under the lock
  std::atomic<bool> writing;    // the writer has taken lines: QueueLine sends none
  std::atomic<bool> asleep;     // the writer found the queue empty: wake it (PipeWake)
  std::uint32_t putIndex;
  std::uint32_t takeIndex;
  // The ring of slotCount slots, allocated with the record and never grown.
  QueueSlot* slots;
  std::uint32_t slotCount;
  LineCounter droppedQueueFull;  // every slot taken (or no memory for the copy)
  LineCounter sentWhole;         // sent whole by QueueLine itself
  LineCounter writeFailed;       // taken by the writer, its write failed
  LineCounter passedOn;          // taken by the writer and written
  // With markDrops, under the lock: lines lost since the last one queued
  // (each queued line keeps those lost before it in its slot). A marker
  // starts a line of its own: lineOpen says that the last line given to the
  // reader ended without a line end.
  std::uint32_t lostSinceLine;
  bool lineOpen;
  LineCounter markersSent;  // markers the writer sent on their own
  OutputPipe* outputPipe;   // the pipe it is an instance of
  std::uint32_t instance;   // its place among the pipe's instances, from 0
  // Its number in the messages, in the order the pipe's instances first took
  // a reader, from 1 (0 until then).
  std::atomic<std::uint32_t> place;
  // The reader connected now, the lines this instance had lost when it came,
  // and the last reader that lost lines here, with how many readers did.
  ReaderName reader;
  LineCounter lostBeforeReader;
  ReaderName lastLoser;
  std::atomic<std::uint32_t> losers;
  LineCounter offered;     // given to this instance while its reader was connected
  LineCounter leftQueued;  // with several readers: in the queue as its reader left
  // With a backlog, under the lock: the first line routed after the reader's
  // join (0 without one), the first that QueueLine offers it (kCatchingUp
  // until then) and the last it left in the ring for it meanwhile.
  std::uint64_t firstOwed;
  std::uint64_t liveFrom;
  std::uint64_t lastOwed;
  std::uint64_t nextOwed;        // the writer's own: the next line it sends from the ring
  std::atomic<bool> catchingUp;  // from the connect until it is live
  LineCounter backlogSent;       // lines sent from the ring, those asked for too
};

// One output pipe: what names it, its own counts, the ring of its backlog
// and its instances.
struct OutputPipe {
  // Fixed for splitlog's own pipes (outputPipes); a test's may name only
  // the pipe.
  const char* name = nullptr;        // as its readers open it, "KorvelSMTPLog"
  const char* label = nullptr;       // in the drop line and the status, "SMTP"
  const char* writerName = nullptr;  // its writer tasks', "PipeSWriter"
  const char* failure = nullptr;     // said when the pipe cannot be created
  // Set by OpenOutputPipe before `opened`, and fixed from then on: any
  // thread that has seen `opened` may read them.
  std::atomic<bool> opened{false};
  std::uint32_t readers = 0;  // the instances in use, 1 to kMaxReaders
  OutputChannel channels[kMaxReaders] = {};
  Backlog::Ring* backlog = nullptr;           // none without a backlog
  LineCounter routed{0};                      // every line given to QueueLine
  LineCounter droppedNoReader{0};             // no instance had a reader connected
  LineCounter missedByAll{0};                 // with several readers: taken by no reader
  std::atomic<std::uint32_t> placesTaken{0};  // the instances' places given so far
};

// splitlog's output pipes, in the order the drop line, the status and the
// stats name them.
constexpr std::size_t kSmtpPipe = 0;
constexpr std::size_t kPopPipe = 1;
extern OutputPipe outputPipes[kOutputPipes];

// What became of a pipe's or an instance's lines so far; any thread, a
// signal handler too, may ask. With `atEnd` the lines still held count as
// dropped, since the process ends without them: as no reader when its
// reader has gone, else as queue full.
struct LineCounts {
  std::uint64_t routed;
  std::uint64_t noReader;
  std::uint64_t queueFull;
  std::uint64_t writeFailed;
};
// The pipe's lines. With several readers a line counts as dropped only when
// no reader took it: no reader when none was connected, else queue full.
LineCounts CountLines(const OutputPipe* pipe, bool atEnd);
// One instance's own: `routed` the lines offered, `queueFull` those its
// queue dropped (and with `atEnd` those it still holds), `writeFailed` those
// whose write failed or that a leaving reader left queued.
LineCounts CountReaderLines(const OutputChannel* instance, bool atEnd);
// The readers connected now to the pipe's instances; any thread may ask.
std::uint32_t ConnectedReaders(const OutputPipe* pipe);
// The instance whose number in the messages is `place`; nullptr while none
// has it.
const OutputChannel* InstanceAt(const OutputPipe* pipe, std::uint32_t place);

// The reader that lost lines at `instance` last (the one connected now, once
// it has lost any), and how many other readers lost lines there before it;
// false when none has. Any thread, a signal handler too, may ask.
bool LastLoser(const OutputChannel* instance, bool atEnd, ReaderNameText& reader,
               std::uint32_t& earlier);

// How many instances OpenOutputPipe gives each pipe, 1 to kMaxReaders; 1
// until set.
void SetReaders(std::uint32_t readers);
// The slots of each instance's queue, kMinQueueSlots to kMaxQueueSlots;
// kQueueSlots until set.
void SetQueue(std::uint32_t slots);
// A reader that lost lines (queue full, or no memory for a copy) gets a line
// that says how many before its next line, or as soon as its queue runs
// empty: "*** 917 LINES LOST HERE ***". The marker takes no slot and is in
// no count. Off until set.
void SetMarkDrops(bool mark);

// The lines of each pipe's ring, 0 (none, no request read) to
// Backlog::kMaxLines; 0 until set.
void SetBacklog(std::uint32_t lines);

// Creates the pipe named in `pipe`, its instances with no reader and empty
// queues, and its ring; false after the system's text for the failure is
// written, the pipe then left as it was. The record must outlive the
// writers, which never end before the process does.
bool OpenOutputPipe(OutputPipe& pipe);
void CloseOutputPipe(OutputPipe& pipe);
// `line` holds up to 128 characters, NUL-terminated when shorter. Called
// only by the thread that routes lines.
void QueueLine(OutputPipe* pipe, const char* line);
// The characters of input the routing thread holds not yet routed. While it
// holds more than kSmallBacklog, its lines go to the writers, which send
// them in batches, so that it catches up with its input. 0 until told.
void NoteInputHeld(std::uint32_t characters);
// The body of the writer task of one instance; `param` is its OutputChannel.
void PipeWriter(std::uintptr_t param);

// After the last line is queued: waits until each reader of the open pipes
// of outputPipes has been given every line held and the marker of any loss
// not yet told, or has gone, or has taken nothing for a second, so that a
// stalled reader holds up the end by a second at most.
void PassOnLinesAtEnd();

}  // namespace OutputChannels
