#include "splitlog/output_channels.h"

#include <cstring>
#include <new>

#include "platform/fixed_text.h"
#include "platform/pipes_own.h"
#include "platform/timer.h"
#include "platform/users.h"
#include "splitlog/input_reader.h"
#include "splitlog/service_status.h"
#include "support/sys_messages.h"
#include "support/termination.h"
#include "support/word_ops.h"

namespace OutputChannels {

OutputPipe outputPipes[kOutputPipes] = {
    {.name = "KorvelSMTPLog",
     .label = "SMTP",
     .writerName = "PipeSWriter",
     .failure = "Failed to open SMTP output pipe"},
    {.name = "KorvelPOPLog",
     .label = "POP",
     .writerName = "PipePWriter",
     .failure = "Failed to open POP output pipe"},
};

namespace {

// A pipe's path is its name after this.
constexpr char kPathPrefix[] = "\\PIPE\\";
constexpr std::size_t kPathSize = 256;

// Outbound, a blocking byte stream with one instance for each reader it may
// have at once: by default one reader at a time.
constexpr std::uint32_t kOpenMode = NP_ACCESS_OUTBOUND;

std::uint32_t readersPerPipe = 1;
std::uint32_t slotsPerQueue = kQueueSlots;
bool markingDrops = false;
std::uint32_t backlogLines = 0;
// liveFrom of a reader that catches up: QueueLine offers it no line.
constexpr std::uint64_t kCatchingUp = ~std::uint64_t{0};
constexpr std::uint32_t kInboundBufferSize = 4096;
constexpr std::uint32_t kOutboundBufferSize = 0;
constexpr std::uint32_t kDefaultTimeout = 0;

// The pipe field of an instance whose pipe was never created.
constexpr HPIPE kNoPipe = ~HPIPE{0};

// How long the writer pauses after a connect that failed.
constexpr std::uint32_t kConnectRetryPause = 200;  // milliseconds

// Input the routing thread holds beyond its line; only that thread uses it.
std::uint32_t inputHeld = 0;

// The bytes of every queued copy, in all queues, counted only where the
// queues could hold more than kCopyBudget. Only the routing thread adds to
// it, so a look and then an add keep within the budget; the writers give
// back what they free.
std::atomic<bool> countingCopies{false};
std::atomic<std::uint64_t> copyBytes{0};

void DecideCounting() {
  std::uint64_t most =
      std::uint64_t{kOutputPipes} * readersPerPipe * slotsPerQueue * InputReader::kLineSize;
  countingCopies.store(most > kCopyBudget, std::memory_order_relaxed);
}

// A gathered send takes at most this many lines, each with its marker.
constexpr std::uint32_t kBatchLines = kPipeBufferLimit / 2;
static_assert(kBatchLines <= kMinQueueSlots, "a batch never goes round the ring");

// PassOnLinesAtEnd looks every 10 ms and gives up after 100 quiet looks.
constexpr std::uint32_t kAtEndPollInterval = 10;  // milliseconds
constexpr int kAtEndQuietPolls = 100;

// Release and acquire keep a reader from seeing a line dropped before it
// sees it routed.
void Count(LineCounter& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Count(LineCounter& counter, std::uint32_t lines) {
  counter.store(counter.load(std::memory_order_relaxed) + lines, std::memory_order_release);
}

std::uint64_t Read(const LineCounter& counter) { return counter.load(std::memory_order_acquire); }

// The slot `offset` places after `at` in the ring; `offset` is less than the
// ring's size.
std::uint32_t SlotAfter(const OutputChannel* channel, std::uint32_t at, std::uint32_t offset) {
  std::uint32_t next = at + offset;
  return next >= channel->slotCount ? next - channel->slotCount : next;
}

void GiveBackCopies(std::uint64_t bytes) {
  if (countingCopies.load(std::memory_order_relaxed))
    copyBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// Lines queued or in a write. An instance counts what it was offered, not
// the pipe's lines; what is done with is read first, so that the offers
// cover it and the difference never falls below 0.
std::uint64_t Held(const OutputChannel* channel) {
  std::uint64_t done = Read(channel->droppedQueueFull) + Read(channel->sentWhole) +
                       Read(channel->writeFailed) + Read(channel->passedOn) +
                       Read(channel->leftQueued);
  return Read(channel->offered) - done;
}

// What the instance's readers lost, the reader connected now included.
std::uint64_t Lost(const OutputChannel* channel) {
  return Read(channel->droppedQueueFull) + Read(channel->writeFailed) + Read(channel->leftQueued);
}

void WriteName(ReaderName& record, const char* name, std::uint32_t pid) {
  char padded[kReaderNameSize] = {};
  std::strncpy(padded, name, kReaderNameSize - 1);
  std::uint32_t version = record.version.load(std::memory_order_relaxed);
  record.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  record.pid.store(pid, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kReaderNameSize / 8; ++i) {
    std::uint64_t word;
    std::memcpy(&word, padded + 8 * i, sizeof word);
    record.words[i].store(word, std::memory_order_relaxed);
  }
  record.version.store(version + 2, std::memory_order_release);
}

// Who connected, as far as it can be told at once: its process and its user
// by number; false when the system could not tell. On the writer's thread,
// as is the name after it: the user database is never read in a signal
// handler.
bool NoteReader(OutputChannel* channel, PipeClientIds& ids) {
  char number[kReaderNameSize] = "";
  bool known = PipeQueryClient(channel->pipe, &ids) == NO_ERROR;
  if (known) Users::NumberOf(ids.uid, number, sizeof number);
  WriteName(channel->reader, number, ids.pid);
  channel->lostBeforeReader.store(Lost(channel), std::memory_order_release);
  if (channel->place.load() == 0)
    channel->place.store(channel->outputPipe->placesTaken.fetch_add(1) + 1);
  return known;
}

// Its user's name, once it has lines coming: the user database may take long
// (a directory server's), and a reader counted connected only after it would
// lose the lines routed meanwhile.
void NameReader(OutputChannel* channel, const PipeClientIds& ids) {
  char name[kReaderNameSize] = "";
  Users::NameOf(ids.uid, name, sizeof name);
  WriteName(channel->reader, name, ids.pid);
}

// As its reader leaves: the last reader here that lost lines is this one,
// when it did.
void NoteLoser(OutputChannel* channel) {
  if (Lost(channel) == Read(channel->lostBeforeReader)) return;
  ReaderNameText text;
  if (!ReadName(channel->reader, text)) return;
  WriteName(channel->lastLoser, text.name, text.pid);
  channel->losers.fetch_add(1);
}

// Written like the suite's other notices, so that it is never taken for a
// log line (those begin with their date).
using Marker = FixedText<48>;

// Formats the marker into `marker`, which is empty; `open`: the line before
// it went out without a line end, which the marker gives it first.
void FormatMarker(Marker& marker, std::uint32_t lost, bool open) {
  if (open) marker.Put("\r\n");
  marker.Put("*** ");
  marker.Put(lost);
  marker.Put(lost == 1 ? " LINE LOST HERE ***\r\n" : " LINES LOST HERE ***\r\n");
}

std::uint32_t Length(const Marker& marker) { return static_cast<std::uint32_t>(marker.used); }

// Only the first line leaves its slot before the send; the others keep
// theirs until the pipe has taken them, so a stalled reader is owed no more
// than the queue's lines and one. A failed send leaves the failure to the
// write that waits, whose result this is.
APIRET SendQueued(OutputChannel* channel) {
  PipeBuffer lines[kBatchLines];
  // With markDrops, a line's marker; empty where none was lost.
  Marker markers[kBatchLines];
  PipeBuffer pieces[2 * kBatchLines];
  std::uint32_t count = 0;
  std::uint32_t pieceCount = 0;
  char* first = nullptr;
  auto put = [&](const QueueSlot& slot) {
    if (slot.lostBefore > 0) {
      FormatMarker(markers[count], slot.lostBefore, slot.openBefore);
      pieces[pieceCount++] = PipeBuffer{markers[count].text, Length(markers[count])};
    }
    lines[count] = PipeBuffer{slot.text, slot.size - 1};  // the terminator is not sent
    pieces[pieceCount++] = lines[count++];
  };
  Locks::Obtain(channel->lock);
  QueueSlot& head = channel->slots[channel->takeIndex];
  if (head.text != nullptr) {
    first = head.text;
    put(head);
    head = QueueSlot{nullptr, 0, 0, false};
    channel->takeIndex = SlotAfter(channel, channel->takeIndex, 1);
    channel->writing = true;
    while (count < kBatchLines) {
      QueueSlot& slot = channel->slots[SlotAfter(channel, channel->takeIndex, count - 1)];
      if (slot.text == nullptr) break;
      put(slot);
    }
  }
  Locks::Release(channel->lock);
  if (first == nullptr) return NO_ERROR;

  std::uint32_t sent = 0;
  if (PipeWriteNoWait(channel->pipe, pieces, pieceCount, &sent) != NO_ERROR) sent = 0;
  std::uint32_t whole = 0;
  for (; whole < count && Length(markers[whole]) + lines[whole].length <= sent; ++whole)
    sent -= Length(markers[whole]) + lines[whole].length;

  // The lines taken whole and the first not taken whole leave their slots.
  char* rest = nullptr;
  std::uint32_t restLength = 0;
  std::uint64_t freed = 0;
  if (whole == 0) {
    rest = first;
    restLength = lines[0].length;
  } else {
    delete[] first;
    freed += lines[0].length + 1;
    Locks::Obtain(channel->lock);
    for (std::uint32_t i = 1; i < whole; ++i) {
      QueueSlot& slot = channel->slots[channel->takeIndex];
      freed += slot.size;
      delete[] slot.text;
      slot = QueueSlot{nullptr, 0, 0, false};
      channel->takeIndex = SlotAfter(channel, channel->takeIndex, 1);
    }
    if (whole < count) {
      QueueSlot& slot = channel->slots[channel->takeIndex];
      rest = slot.text;
      restLength = slot.size - 1;
      slot = QueueSlot{nullptr, 0, 0, false};
      channel->takeIndex = SlotAfter(channel, channel->takeIndex, 1);
    }
    Locks::Release(channel->lock);
  }
  Count(channel->passedOn, whole);

  APIRET w = NO_ERROR;
  if (rest != nullptr) {
    std::uint32_t written = 0;
    // What the send left of the line's marker goes first.
    const Marker& marker = markers[whole];
    if (sent < Length(marker)) {
      w = DosWrite(channel->pipe, marker.text + sent, Length(marker) - sent, &written);
      sent = 0;
    } else {
      sent -= Length(marker);
    }
    if (w == NO_ERROR) w = DosWrite(channel->pipe, rest + sent, restLength - sent, &written);
    Count(w == NO_ERROR ? channel->passedOn : channel->writeFailed);
    delete[] rest;
    freed += restLength + 1;
  }
  GiveBackCopies(freed);
  channel->writing = false;
  return w;
}

// A loss that no later line has told yet, once the queue has run empty: the
// marker goes out on its own, in a write that waits like a line's.
APIRET SendMarker(OutputChannel* channel, std::uint32_t lost, bool open) {
  Marker marker;
  FormatMarker(marker, lost, open);
  std::uint32_t written = 0;
  APIRET w = DosWrite(channel->pipe, marker.text, Length(marker), &written);
  Count(channel->markersSent);
  channel->writing = false;
  return w;
}

// Lines of the ring sent in one write; with a marker before them.
constexpr std::uint32_t kRingBatch = 32;

// Sends lines `from` to `to` of the ring, or as many of them as one write
// takes, in a write that waits; `from` moves past those sent, and `open`
// says whether the last went out without a line end. The reader's own
// lines (`owed`, routed since its join) are counted as queued ones are, and
// those the ring lost before they were sent as queue full, with their marker;
// lines from before the join are in no count, and their loss is no news.
APIRET SendFromRing(OutputChannel* channel, std::uint64_t& from, std::uint64_t to, bool owed,
                    bool& open) {
  Backlog::Entry lines[kRingBatch];
  std::uint64_t wanted = from;
  std::uint32_t copied = Backlog::Copy(channel->outputPipe->backlog, from, to, lines, kRingBatch);
  std::uint64_t lost = owed ? from - wanted : 0;
  char bytes[sizeof(Marker::text) + kRingBatch * InputReader::kLineSize];
  std::uint32_t length = 0;
  if (lost > 0) {
    Count(channel->droppedQueueFull, static_cast<std::uint32_t>(lost));
    if (markingDrops) {
      Marker marker;
      FormatMarker(marker, static_cast<std::uint32_t>(lost), open);
      length = Length(marker);
      std::memcpy(bytes, marker.text, length);
      open = false;
    }
  }
  std::uint32_t ends[kRingBatch];  // where each line ends in `bytes`
  for (std::uint32_t i = 0; i < copied; ++i) {
    std::memcpy(bytes + length, lines[i].text, lines[i].length);
    length += lines[i].length;
    ends[i] = length;
    if (lines[i].length > 0) open = lines[i].text[lines[i].length - 1] != '\n';
  }
  if (length == 0) return NO_ERROR;
  std::uint32_t written = 0;
  APIRET w = DosWrite(channel->pipe, bytes, length, &written);
  std::uint32_t whole = 0;
  while (whole < copied && ends[whole] <= written) ++whole;
  if (w != NO_ERROR && whole < copied) {
    // The line cut short is the failed write's; the rest is left unsent.
    if (owed) Count(channel->writeFailed);
    from += 1;
  }
  from += whole;
  Count(channel->backlogSent, whole);
  if (owed) Count(channel->passedOn, whole);
  return w;
}

// Right after the connect, its place fixed: the request, the lines asked
// for and the LIVE line, then the lines routed since the place, until it is
// live; a failed write as the queue's sends give it.
APIRET CatchUp(OutputChannel* channel, std::uint64_t place) {
  char text[Backlog::kRequestSize];
  std::uint32_t length = 0;
  Backlog::Request request;
  bool asked = PipeReadRequest(channel->pipe, text, sizeof text, Backlog::kRequestWait, &length) ==
                   NO_ERROR &&
               Backlog::ReadRequest(text, length, request);
  bool open = false;
  APIRET w = NO_ERROR;
  if (asked) {
    std::uint64_t from = Backlog::FirstAsked(request, place);
    while (w == NO_ERROR && from <= place) w = SendFromRing(channel, from, place, false, open);
    if (w == NO_ERROR) {
      Backlog::LiveLine live;
      Backlog::FormatLiveLine(live, place, open);
      std::uint32_t written = 0;
      w = DosWrite(channel->pipe, live.text, static_cast<std::uint32_t>(live.used), &written);
      open = false;
    }
  }
  while (w == NO_ERROR) {
    // Under the lock that QueueLine offers lines under: a line kept after
    // this look is offered to the reader live, one kept before it is sent
    // from the ring.
    Locks::Obtain(channel->lock);
    std::uint64_t kept = Backlog::Count(channel->outputPipe->backlog);
    if (channel->nextOwed > kept) {
      channel->liveFrom = channel->nextOwed;
      channel->lineOpen = open;
      channel->catchingUp = false;
      Locks::Release(channel->lock);
      return NO_ERROR;
    }
    Locks::Release(channel->lock);
    w = SendFromRing(channel, channel->nextOwed, kept, true, open);
  }
  return w;
}

void CloseOutputChannel(OutputChannel& channel) {
  if (channel.pipe != kNoPipe) DosClose(channel.pipe);
  channel.pipe = kNoPipe;
  Locks::Destroy(channel.lock);
  delete[] channel.slots;
  channel.slots = nullptr;
}

// Instance `instance` of `pipe`, at `path`; false after the system's text
// for the failure is written. The program cannot do without its queue: no
// memory for it ends in the error stop.
bool OpenOutputChannel(OutputPipe& pipe, const char* path, std::uint32_t instance) {
  OutputChannel& channel = pipe.channels[instance];
  Locks::Create(channel.lock);

  APIRET result = DosCreateNPipe(path, &channel.pipe, kOpenMode, kOutputPipeMode | pipe.readers,
                                 kOutboundBufferSize, kInboundBufferSize, kDefaultTimeout);
  if (result != NO_ERROR) {
    channel.pipe = kNoPipe;
    SysMessages::ShowSystemMessage(result);
  }

  channel.slotCount = slotsPerQueue;
  channel.slots = new (std::nothrow) QueueSlot[channel.slotCount];
  WordOps::Check(channel.slots != nullptr, "queue allocation failed");
  for (std::uint32_t i = 0; i < channel.slotCount; ++i)
    channel.slots[i] = QueueSlot{nullptr, 0, 0, false};
  channel.putIndex = 0;
  channel.takeIndex = 0;
  channel.connected = false;
  channel.writing = false;
  channel.asleep = false;
  channel.outputPipe = &pipe;
  channel.instance = instance;
  channel.lostSinceLine = 0;
  channel.lineOpen = false;
  channel.firstOwed = 0;
  channel.liveFrom = 0;
  channel.catchingUp = false;

  if (result != NO_ERROR) CloseOutputChannel(channel);
  return result == NO_ERROR;
}

}  // namespace

void SetReaders(std::uint32_t readers) {
  readersPerPipe = readers;
  DecideCounting();
}

void SetQueue(std::uint32_t slots) {
  slotsPerQueue = slots;
  DecideCounting();
}

void SetMarkDrops(bool mark) { markingDrops = mark; }

void SetBacklog(std::uint32_t lines) { backlogLines = lines; }

bool OpenOutputPipe(OutputPipe& pipe) {
  FixedText<kPathSize> path;
  path.Put(kPathPrefix);
  path.Put(pipe.name);
  pipe.readers = readersPerPipe;
  pipe.backlog = nullptr;
  for (std::uint32_t i = 0; i < pipe.readers; ++i) {
    if (!OpenOutputChannel(pipe, path.text, i)) {
      // The pipe's files go with its first instance, which is closed last.
      while (i > 0) CloseOutputChannel(pipe.channels[--i]);
      pipe.readers = 0;
      return false;
    }
  }
  if (backlogLines > 0) {
    Backlog::RunId();  // fixed before any writer can read it
    pipe.backlog = Backlog::OpenRing(backlogLines);
  }
  pipe.opened.store(true, std::memory_order_release);
  return true;
}

void CloseOutputPipe(OutputPipe& pipe) {
  if (!pipe.opened.load(std::memory_order_relaxed)) return;
  pipe.opened.store(false, std::memory_order_relaxed);
  for (std::uint32_t i = pipe.readers; i > 0; --i) CloseOutputChannel(pipe.channels[i - 1]);
  Backlog::CloseRing(pipe.backlog);
  pipe.readers = 0;
}

void NoteInputHeld(std::uint32_t characters) { inputHeld = characters; }

namespace {

enum class Offer { kNoReader, kTaken, kQueueFull };

// A line that finds the queue full, or no memory for its copy, is dropped:
// the reader never waits.
Offer Refuse(OutputChannel* channel) {
  Count(channel->droppedQueueFull);
  if (markingDrops) {
    ++channel->lostSinceLine;
    // A copy refused with the queue empty: the marker is the writer's news.
    if (channel->asleep) {
      channel->asleep = false;
      PipeWake(channel->pipe);
    }
  }
  return Offer::kQueueFull;
}

// The copy of `size` characters for a line that waits in a slot; none
// beyond the budget, but for the rest of a line sent in part (`anyway`).
char* CopyForSlot(std::uint32_t size, bool anyway) {
  bool counting = countingCopies.load(std::memory_order_relaxed);
  if (counting && !anyway && copyBytes.load(std::memory_order_relaxed) + size > kCopyBudget)
    return nullptr;
  char* text = new (std::nothrow) char[size];
  if (counting && text != nullptr) copyBytes.fetch_add(size, std::memory_order_relaxed);
  return text;
}

// One instance's part of QueueLine, under its lock, so that the writer
// cannot let the reader go under the send.
//
// The routing thread sends a line itself while the writer is idle and at
// most kSmallBacklog characters of input wait behind the line: a read that
// brought two lines, as a fifth to a quarter of the reads do at 50,000 to
// 100,000 lines/s on a machine that wakes threads slowly. Waking the writer
// for them costs more than the sends (an eventfd write, a wake-up, a
// context switch): sending them took 0.73 of the CPU per line at those
// rates. A real backlog goes to the writer, whose batches let the routing
// thread keep up with its input: at 256 characters and more it also sent
// the last lines of full reads itself whenever the writer had caught up,
// as it does on an idle machine, and the intake at full speed fell by a
// tenth; at 128 it held on an idle, a loaded and a 2-CPU machine.
//
// With a backlog, `seq` is the line's number in the pipe's ring: a line from
// before the reader's join is not its own, and one that comes while it
// catches up stays in the ring for its writer.
Offer OfferLine(OutputChannel* channel, const char* line, std::uint32_t length, std::uint64_t seq) {
  if (!channel->connected || seq < channel->firstOwed) return Offer::kNoReader;
  Count(channel->offered);
  if (seq < channel->liveFrom) {
    channel->lastOwed = seq;
    return Offer::kTaken;
  }
  QueueSlot& slot = channel->slots[channel->putIndex];
  if (slot.text != nullptr) return Refuse(channel);
  // A line after a loss goes through the queue, where its marker goes with it.
  bool idle = channel->slots[channel->takeIndex].text == nullptr && !channel->writing &&
              channel->lostSinceLine == 0;
  // With several readers a writer woken per line per reader costs more
  // than the sends, so the routing thread sends even while far behind.
  bool small = inputHeld <= kSmallBacklog || channel->outputPipe->readers > 1;
  bool open = length == 0 || line[length - 1] != '\n';
  std::uint32_t sent = 0;
  if (idle && small) {
    PipeBuffer whole{line, length};
    if (PipeWriteNoWait(channel->pipe, &whole, 1, &sent) != NO_ERROR) sent = 0;
    if (sent == length) {
      channel->lineOpen = open;
      Count(channel->sentWhole);
      return Offer::kTaken;
    }
  }
  // The rest of a line sent in part is queued whatever the budget: there is
  // one at most per instance, and the reader must not get half a line. No
  // memory for it leaves the line open, so that a marker starts its own.
  std::uint32_t size = length - sent + 1;
  char* text = CopyForSlot(size, sent > 0);
  if (text == nullptr) {
    if (sent > 0) channel->lineOpen = true;
    return Refuse(channel);
  }
  std::memcpy(text, line + sent, size - 1);
  text[size - 1] = '\0';
  slot = QueueSlot{text, size, channel->lostSinceLine, channel->lineOpen};
  channel->lostSinceLine = 0;
  channel->lineOpen = open;
  channel->putIndex = SlotAfter(channel, channel->putIndex, 1);
  if (channel->asleep) {
    channel->asleep = false;
    PipeWake(channel->pipe);
  }
  return Offer::kTaken;
}

// Under the lock, so that the next reader starts afresh.
void DropLeftQueued(OutputChannel* channel) {
  std::uint32_t dropped = 0;
  std::uint64_t freed = 0;
  for (std::uint32_t i = 0; i < channel->slotCount; ++i) {
    QueueSlot& slot = channel->slots[i];
    if (slot.text == nullptr) continue;
    freed += slot.size;
    delete[] slot.text;
    slot = QueueSlot{nullptr, 0, 0, false};
    ++dropped;
  }
  channel->putIndex = channel->takeIndex = 0;
  GiveBackCopies(freed);
  Count(channel->leftQueued, dropped);
}

// What the reader that has gone lost is no news to the next one.
void ForgetLosses(OutputChannel* channel) {
  channel->lostSinceLine = 0;
  channel->lineOpen = false;
  for (std::uint32_t i = 0; i < channel->slotCount; ++i) {
    channel->slots[i].lostBefore = 0;
    channel->slots[i].openBefore = false;
  }
}

}  // namespace

void QueueLine(OutputPipe* pipe, const char* line) {
  std::uint32_t length = InputReader::LineLength(line);  // a line of 128 characters keeps them all
  // Into the ring before any reader is offered it: a writer that finds it
  // there sends it, one that does not lets the offer come.
  std::uint64_t seq = pipe->backlog != nullptr ? Backlog::Keep(pipe->backlog, line, length) : 0;
  if (pipe->readers == 1) {
    OutputChannel* channel = &pipe->channels[0];
    Locks::Obtain(channel->lock);
    Count(pipe->routed);
    if (OfferLine(channel, line, length, seq) == Offer::kNoReader) Count(pipe->droppedNoReader);
    Locks::Release(channel->lock);
    return;
  }
  Count(pipe->routed);
  bool anyReader = false;
  bool taken = false;
  for (std::uint32_t i = 0; i < pipe->readers; ++i) {
    OutputChannel* instance = &pipe->channels[i];
    Locks::Obtain(instance->lock);
    Offer offer = OfferLine(instance, line, length, seq);
    Locks::Release(instance->lock);
    anyReader = anyReader || offer != Offer::kNoReader;
    taken = taken || offer == Offer::kTaken;
  }
  if (!anyReader) {
    Count(pipe->droppedNoReader);
  } else if (!taken) {
    Count(pipe->missedByAll);
  }
}

void PipeWriter(std::uintptr_t param) {
  OutputChannel* channel = reinterpret_cast<OutputChannel*>(param);
  const OutputPipe* pipe = channel->outputPipe;
  for (;;) {
    APIRET r = DosConnectNPipe(channel->pipe);
    bool readerConnected = r == NO_ERROR || r == ERROR_PIPE_NOT_CONNECTED;
    if (readerConnected) {
      PipeClientIds ids{};
      bool known = NoteReader(channel, ids);
      std::uint64_t place = 0;
      if (pipe->backlog != nullptr) {
        Locks::Obtain(channel->lock);
        place = Backlog::Count(pipe->backlog);
        channel->firstOwed = place + 1;
        channel->liveFrom = kCatchingUp;
        channel->lastOwed = place;
        channel->nextOwed = place + 1;
        channel->catchingUp = true;
        channel->connected = true;
        Locks::Release(channel->lock);
      } else {
        channel->connected = true;
      }
      if (known) NameReader(channel, ids);
      ServiceStatus::ReaderCame(channel);
      APIRET w = pipe->backlog != nullptr ? CatchUp(channel, place) : NO_ERROR;
      while (w == NO_ERROR) {
        // The writer sleeps only when it has found the queue empty under the
        // lock, so a line queued after that look wakes it.
        Locks::Obtain(channel->lock);
        bool queued = channel->slots[channel->takeIndex].text != nullptr;
        std::uint32_t untold = queued ? 0 : channel->lostSinceLine;
        bool open = channel->lineOpen;
        if (untold > 0) {
          channel->lostSinceLine = 0;
          channel->lineOpen = false;
          channel->writing = true;
        }
        channel->asleep = !queued && untold == 0;
        Locks::Release(channel->lock);
        if (queued) {
          w = SendQueued(channel);
        } else {
          w = untold > 0 ? SendMarker(channel, untold, open) : PipeWaitWake(channel->pipe);
        }
      }
    }

    // The reader is let go under the lock, and its connection ended outside
    // it: ending it may listen anew (a round of file calls), which QueueLine
    // must not wait for on every line while readers come and go here. Once
    // connected is clear no line is sent or queued on this instance, and the
    // disconnection takes back a wake already given.
    Locks::Obtain(channel->lock);
    if (pipe->readers > 1) DropLeftQueued(channel);
    if (channel->catchingUp) {
      // The lines left in the ring for a reader that has gone, as its queue's.
      std::uint64_t unsent =
          channel->lastOwed >= channel->nextOwed ? channel->lastOwed - channel->nextOwed + 1 : 0;
      Count(pipe->readers > 1 ? channel->leftQueued : channel->writeFailed,
            static_cast<std::uint32_t>(unsent));
      channel->catchingUp = false;
    }
    channel->firstOwed = 0;
    channel->liveFrom = 0;
    // Named the last loser as it stops being the reader connected, so that
    // the counts never name neither.
    if (readerConnected) NoteLoser(channel);
    channel->connected = false;
    channel->asleep = false;
    // What the reader that has gone lost is no news to the next one.
    ForgetLosses(channel);
    Locks::Release(channel->lock);
    DosDisConnectNPipe(channel->pipe);
    if (readerConnected) ServiceStatus::ReaderLeft(channel);

    if (terminationRequested) return;
    // A failed connect fails again at once while its cause lasts (the pipe
    // directory removed, say): the pause keeps the writer from spinning.
    if (!readerConnected) DosSleep(kConnectRetryPause);
  }
}

LineCounts CountLines(const OutputPipe* pipe, bool atEnd) {
  LineCounts counts{};
  counts.noReader = Read(pipe->droppedNoReader);
  if (pipe->readers != 1) {
    counts.queueFull = Read(pipe->missedByAll);
    counts.routed = Read(pipe->routed);
    return counts;
  }
  // With one reader the pipe's losses are its instance's.
  const OutputChannel* channel = &pipe->channels[0];
  counts.queueFull = Read(channel->droppedQueueFull);
  counts.writeFailed = Read(channel->writeFailed);
  counts.routed = Read(pipe->routed);
  if (atEnd) {
    std::uint64_t held = Held(channel);
    if (channel->connected) {
      counts.queueFull += held;
    } else {
      counts.noReader += held;
    }
  }
  return counts;
}

LineCounts CountReaderLines(const OutputChannel* instance, bool atEnd) {
  LineCounts counts{};
  counts.queueFull = Read(instance->droppedQueueFull);
  counts.writeFailed = Read(instance->writeFailed) + Read(instance->leftQueued);
  if (atEnd) counts.queueFull += Held(instance);
  counts.routed = Read(instance->offered);
  return counts;
}

bool ReadName(const ReaderName& record, ReaderNameText& text) {
  // A writer that changes the record is never held up long: a reader that
  // keeps finding it changing gives up rather than spin.
  for (int tries = 0; tries < 1000; ++tries) {
    std::uint32_t version = record.version.load(std::memory_order_acquire);
    if (version == 0) return false;
    if ((version & 1) != 0) continue;
    text.pid = record.pid.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < kReaderNameSize / 8; ++i) {
      std::uint64_t word = record.words[i].load(std::memory_order_relaxed);
      std::memcpy(text.name + 8 * i, &word, sizeof word);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (record.version.load(std::memory_order_relaxed) != version) continue;
    text.name[kReaderNameSize - 1] = '\0';
    return true;
  }
  return false;
}

bool LastLoser(const OutputChannel* instance, bool atEnd, ReaderNameText& reader,
               std::uint32_t& earlier) {
  std::uint32_t losers = instance->losers.load();
  bool connectedLost = instance->connected && (Lost(instance) > Read(instance->lostBeforeReader) ||
                                               (atEnd && Held(instance) > 0));
  if (connectedLost && ReadName(instance->reader, reader)) {
    earlier = losers;
    return true;
  }
  if (losers == 0 || !ReadName(instance->lastLoser, reader)) return false;
  earlier = losers - 1;
  return true;
}

namespace {

// A loss not yet told to the reader, or a marker (or lines) in a write.
bool MarkerOwed(const OutputChannel* channel) {
  if (!markingDrops) return false;
  Locks::Obtain(channel->lock);
  bool owed = channel->lostSinceLine > 0;
  Locks::Release(channel->lock);
  return owed || channel->writing;
}

}  // namespace

std::uint32_t ConnectedReaders(const OutputPipe* pipe) {
  std::uint32_t readers = 0;
  for (std::uint32_t i = 0; i < pipe->readers; ++i)
    if (pipe->channels[i].connected) ++readers;
  return readers;
}

const OutputChannel* InstanceAt(const OutputPipe* pipe, std::uint32_t place) {
  for (std::uint32_t i = 0; i < pipe->readers; ++i)
    if (pipe->channels[i].place.load() == place) return &pipe->channels[i];
  return nullptr;
}

void PassOnLinesAtEnd() {
  std::uint64_t lastMoved = 0;
  for (int quietPolls = 0; quietPolls < kAtEndQuietPolls;) {
    bool waiting = false;
    std::uint64_t moved = 0;
    for (const OutputPipe& pipe : outputPipes) {
      if (!pipe.opened.load(std::memory_order_acquire)) continue;
      for (std::uint32_t i = 0; i < pipe.readers; ++i) {
        const OutputChannel* channel = &pipe.channels[i];
        if (!channel->connected ||
            (Held(channel) == 0 && !MarkerOwed(channel) && !channel->catchingUp))
          continue;
        waiting = true;
        moved += Read(channel->passedOn) + Read(channel->writeFailed) + Read(channel->markersSent) +
                 Read(channel->backlogSent);
      }
    }
    if (!waiting) return;
    if (moved != lastMoved) {
      lastMoved = moved;
      quietPolls = 0;
    } else {
      ++quietPolls;
    }
    DosSleep(kAtEndPollInterval);
  }
}

}  // namespace OutputChannels
