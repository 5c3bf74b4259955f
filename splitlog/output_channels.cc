#include "splitlog/output_channels.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/timer.h"
#include "splitlog/input_reader.h"
#include "splitlog/service_status.h"
#include "support/sys_messages.h"
#include "support/termination.h"
#include "support/word_ops.h"

namespace OutputChannels {

namespace {

// Outbound, a blocking byte stream with one instance for each reader it may
// have at once: by default one reader at a time.
constexpr std::uint32_t kOpenMode = NP_ACCESS_OUTBOUND;

std::uint32_t readersPerPipe = 1;
bool markingDrops = false;
constexpr std::uint32_t kInboundBufferSize = 4096;
constexpr std::uint32_t kOutboundBufferSize = 0;
constexpr std::uint32_t kDefaultTimeout = 0;

// The pipe field of a channel whose pipe was never created.
constexpr HPIPE kNoPipe = ~HPIPE{0};

// How long the writer pauses after a connect that failed.
constexpr std::uint32_t kConnectRetryPause = 200;  // milliseconds

// Input the routing thread holds beyond its line; only that thread uses it.
// The log's writer has a small send buffer, so any input held at all means
// the input comes faster than one send per line keeps up with.
std::uint32_t inputHeld = 0;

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

// Lines queued or in a write. The counters that only grow later are read
// last, so the difference never falls below 0.
std::uint64_t Held(const OutputChannel* channel) {
  if (channel->readers > 1) {
    // An instance of several counts what it was offered, not the pipe's
    // lines; what is done with is read first, so that the offers cover it.
    std::uint64_t done = Read(channel->droppedQueueFull) + Read(channel->sentWhole) +
                         Read(channel->writeFailed) + Read(channel->passedOn) +
                         Read(channel->leftQueued);
    return Read(channel->offered) - done;
  }
  std::uint64_t routed = Read(channel->routed);
  std::uint64_t dropped = Read(channel->droppedNoReader) + Read(channel->droppedQueueFull);
  std::uint64_t done =
      Read(channel->sentWhole) + Read(channel->writeFailed) + Read(channel->passedOn);
  return routed - dropped - done;
}

// Written like the suite's other notices, so that it is never taken for a
// log line (those begin with their date).
struct Marker {
  char text[48];
  std::uint32_t length;
};

std::uint32_t WriteMarker(Marker& marker, std::uint32_t lost) {
  int length = std::snprintf(marker.text, sizeof marker.text, "*** %u %s LOST HERE ***\r\n",
                             static_cast<unsigned>(lost), lost == 1 ? "LINE" : "LINES");
  return static_cast<std::uint32_t>(length);
}

// Only the first line leaves its slot before the send; the others keep
// theirs until the pipe has taken them, so a stalled reader is owed no more
// than the 32 queued and one line. A failed send leaves the failure to the
// write that waits, whose result this is.
APIRET SendQueued(OutputChannel* channel) {
  PipeBuffer lines[kSlotCount];
  // With markDrops, a line's marker; of length 0 where none was lost.
  Marker markers[kSlotCount];
  PipeBuffer pieces[2 * kSlotCount];
  std::uint32_t count = 0;
  std::uint32_t pieceCount = 0;
  char* first = nullptr;
  auto put = [&](const QueueSlot& slot, std::uint32_t lost) {
    markers[count].length = lost > 0 ? WriteMarker(markers[count], lost) : 0;
    if (lost > 0) pieces[pieceCount++] = PipeBuffer{markers[count].text, markers[count].length};
    lines[count] = PipeBuffer{slot.text, slot.size - 1};  // the terminator is not sent
    pieces[pieceCount++] = lines[count++];
  };
  Locks::Obtain(channel->lock);
  QueueSlot& head = channel->slots[channel->takeIndex];
  if (head.text != nullptr) {
    first = head.text;
    put(head, channel->lostBefore[channel->takeIndex]);
    channel->lostBefore[channel->takeIndex] = 0;
    head = QueueSlot{nullptr, 0};
    channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
    channel->writing = true;
    while (count < kSlotCount) {
      std::uint32_t at = (channel->takeIndex + count - 1) % kSlotCount;
      if (channel->slots[at].text == nullptr) break;
      put(channel->slots[at], channel->lostBefore[at]);
    }
  }
  Locks::Release(channel->lock);
  if (first == nullptr) return NO_ERROR;

  std::uint32_t sent = 0;
  if (DosWriteNoWait(channel->pipe, pieces, pieceCount, &sent) != NO_ERROR) sent = 0;
  std::uint32_t whole = 0;
  for (; whole < count && markers[whole].length + lines[whole].length <= sent; ++whole)
    sent -= markers[whole].length + lines[whole].length;

  // The lines taken whole and the first not taken whole leave their slots.
  char* rest = nullptr;
  std::uint32_t restLength = 0;
  if (whole == 0) {
    rest = first;
    restLength = lines[0].length;
  } else {
    delete[] first;
    Locks::Obtain(channel->lock);
    for (std::uint32_t i = 1; i < whole; ++i) {
      QueueSlot& slot = channel->slots[channel->takeIndex];
      delete[] slot.text;
      slot = QueueSlot{nullptr, 0};
      channel->lostBefore[channel->takeIndex] = 0;
      channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
    }
    if (whole < count) {
      QueueSlot& slot = channel->slots[channel->takeIndex];
      rest = slot.text;
      restLength = slot.size - 1;
      slot = QueueSlot{nullptr, 0};
      channel->lostBefore[channel->takeIndex] = 0;
      channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
    }
    Locks::Release(channel->lock);
  }
  Count(channel->passedOn, whole);

  APIRET w = NO_ERROR;
  if (rest != nullptr) {
    std::uint32_t written = 0;
    // What the send left of the line's marker goes first.
    const Marker& marker = markers[whole];
    if (sent < marker.length) {
      w = DosWrite(channel->pipe, marker.text + sent, marker.length - sent, &written);
      sent = 0;
    } else {
      sent -= marker.length;
    }
    if (w == NO_ERROR) w = DosWrite(channel->pipe, rest + sent, restLength - sent, &written);
    Count(w == NO_ERROR ? channel->passedOn : channel->writeFailed);
    delete[] rest;
  }
  channel->writing = false;
  return w;
}

// The program cannot do without a channel record: none ends in the error stop.
OutputChannel* OpenInstance(const char* name, std::uint32_t readers, std::uint32_t instance) {
  OutputChannel* channel = new (std::nothrow) OutputChannel{};
  WordOps::Check(channel != nullptr, "channel allocation failed");
  Locks::Create(channel->lock);

  APIRET result = DosCreateNPipe(name, &channel->pipe, kOpenMode, kOutputPipeMode | readers,
                                 kOutboundBufferSize, kInboundBufferSize, kDefaultTimeout);
  if (result != NO_ERROR) {
    channel->pipe = kNoPipe;
    SysMessages::ShowSystemMessage(result);
  }

  for (QueueSlot& slot : channel->slots) slot = QueueSlot{nullptr, 0};
  channel->putIndex = 0;
  channel->takeIndex = 0;
  channel->connected = false;
  channel->writing = false;
  channel->asleep = false;
  channel->nextReader = nullptr;
  channel->readers = readers;
  channel->instance = instance;
  channel->lostSinceLine = 0;
  channel->lostBefore.fill(0);

  if (result != NO_ERROR) CloseOutputChannel(channel);
  return channel;
}

}  // namespace

void SetReaders(std::uint32_t readers) { readersPerPipe = readers; }

void SetMarkDrops(bool mark) { markingDrops = mark; }

OutputChannel* OpenOutputChannel(const char* name) {
  std::uint32_t readers = readersPerPipe;
  OutputChannel* first = OpenInstance(name, readers, 0);
  OutputChannel* last = first;
  for (std::uint32_t i = 1; last != nullptr && i < readers; ++i) {
    last->nextReader = OpenInstance(name, readers, i);
    last = last->nextReader;
  }
  if (last == nullptr) CloseOutputChannel(first);
  return first;
}

// The pipe's files go with its first instance, which is closed last.
void CloseOutputChannel(OutputChannel*& channel) {
  if (channel == nullptr) return;
  CloseOutputChannel(channel->nextReader);
  if (channel->pipe != kNoPipe) DosClose(channel->pipe);
  Locks::Destroy(channel->lock);
  delete channel;
  channel = nullptr;
}

void NoteInputHeld(std::uint32_t characters) { inputHeld = characters; }

namespace {

enum class Offer { kNoReader, kTaken, kQueueFull };

// One instance's part of QueueLine, under its lock, so that the writer
// cannot let the reader go under the send. A copy that cannot be allocated
// is dropped like a line that finds the queue full: the reader never waits.
Offer OfferLine(OutputChannel* channel, const char* line, std::uint32_t length) {
  if (!channel->connected) return Offer::kNoReader;
  Count(channel->offered);
  QueueSlot& slot = channel->slots[channel->putIndex];
  // The copy comes first: the rest of a line sent in part must be queued.
  char* text = slot.text == nullptr ? new (std::nothrow) char[length + 1] : nullptr;
  if (text == nullptr) {
    Count(channel->droppedQueueFull);
    if (markingDrops) ++channel->lostSinceLine;
    return Offer::kQueueFull;
  }
  std::uint32_t sent = 0;
  // A line after a loss goes through the queue, where its marker goes with it.
  bool idle = channel->slots[channel->takeIndex].text == nullptr && !channel->writing &&
              channel->lostSinceLine == 0;
  // With several readers a writer woken per line per reader costs more
  // than the sends, so the routing thread sends even while behind.
  bool anyInputHeld = inputHeld > 0;
  if (idle && (!anyInputHeld || channel->readers > 1)) {
    PipeBuffer whole{line, length};
    if (DosWriteNoWait(channel->pipe, &whole, 1, &sent) != NO_ERROR) sent = 0;
  }
  if (idle && sent == length) {
    delete[] text;
    Count(channel->sentWhole);
    return Offer::kTaken;
  }
  std::memcpy(text, line + sent, length - sent);
  text[length - sent] = '\0';
  slot.text = text;
  slot.size = length - sent + 1;
  channel->lostBefore[channel->putIndex] = channel->lostSinceLine;
  channel->lostSinceLine = 0;
  channel->putIndex = (channel->putIndex + 1) % kSlotCount;
  if (channel->asleep) {
    channel->asleep = false;
    WakePipe(channel->pipe);
  }
  return Offer::kTaken;
}

// Under the lock, so that the next reader starts afresh.
void DropLeftQueued(OutputChannel* channel) {
  std::uint32_t dropped = 0;
  for (QueueSlot& slot : channel->slots) {
    if (slot.text == nullptr) continue;
    delete[] slot.text;
    slot = QueueSlot{nullptr, 0};
    ++dropped;
  }
  channel->putIndex = channel->takeIndex = 0;
  Count(channel->leftQueued, dropped);
}

}  // namespace

void QueueLine(OutputChannel* channel, const char* line) {
  std::uint32_t length = InputReader::LineLength(line);  // a line of 128 characters keeps them all
  if (channel->readers == 1) {
    Locks::Obtain(channel->lock);
    Count(channel->routed);
    if (OfferLine(channel, line, length) == Offer::kNoReader) Count(channel->droppedNoReader);
    Locks::Release(channel->lock);
    return;
  }
  Count(channel->routed);
  bool anyReader = false;
  bool taken = false;
  for (OutputChannel* instance = channel; instance != nullptr; instance = instance->nextReader) {
    Locks::Obtain(instance->lock);
    Offer offer = OfferLine(instance, line, length);
    Locks::Release(instance->lock);
    anyReader = anyReader || offer != Offer::kNoReader;
    taken = taken || offer == Offer::kTaken;
  }
  if (!anyReader) {
    Count(channel->droppedNoReader);
  } else if (!taken) {
    Count(channel->missedByAll);
  }
}

void PipeWriter(std::uintptr_t param) {
  OutputChannel* channel = reinterpret_cast<OutputChannel*>(param);
  for (;;) {
    APIRET r = DosConnectNPipe(channel->pipe);
    bool readerConnected = r == NO_ERROR || r == ERROR_PIPE_NOT_CONNECTED;
    if (readerConnected) {
      channel->connected = true;
      ServiceStatus::ReaderCame(channel);
      APIRET w;
      do {
        // The writer sleeps only when it has found the queue empty under the
        // lock, so a line queued after that look wakes it.
        Locks::Obtain(channel->lock);
        bool queued = channel->slots[channel->takeIndex].text != nullptr;
        channel->asleep = !queued;
        Locks::Release(channel->lock);
        w = queued ? SendQueued(channel) : WaitPipeWake(channel->pipe);
      } while (w == NO_ERROR);
    }

    // The reader is let go under the lock, and its connection ended outside
    // it: ending it may listen anew (a round of file calls), which QueueLine
    // must not wait for on every line while readers come and go here. Once
    // connected is clear no line is sent or queued on this instance, and the
    // disconnection takes back a wake already given.
    Locks::Obtain(channel->lock);
    channel->connected = false;
    channel->asleep = false;
    // What the reader that has gone lost is no news to the next one.
    channel->lostSinceLine = 0;
    channel->lostBefore.fill(0);
    if (channel->readers > 1) DropLeftQueued(channel);
    Locks::Release(channel->lock);
    DosDisConnectNPipe(channel->pipe);
    if (readerConnected) ServiceStatus::ReaderLeft(channel);

    if (terminationRequested) return;
    // A failed connect fails again at once while its cause lasts (the pipe
    // directory removed, say): the pause keeps the writer from spinning.
    if (!readerConnected) DosSleep(kConnectRetryPause);
  }
}

LineCounts CountLines(const OutputChannel* channel, bool atEnd) {
  LineCounts counts{};
  counts.noReader = Read(channel->droppedNoReader);
  if (channel->readers > 1) {
    counts.queueFull = Read(channel->missedByAll);
    counts.routed = Read(channel->routed);
    return counts;
  }
  counts.queueFull = Read(channel->droppedQueueFull);
  counts.writeFailed = Read(channel->writeFailed);
  counts.routed = Read(channel->routed);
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

void PassOnLinesAtEnd(OutputChannel* const* channels, std::size_t count) {
  std::uint64_t lastMoved = 0;
  for (int quietPolls = 0; quietPolls < kAtEndQuietPolls;) {
    bool waiting = false;
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < count; ++i) {
      for (const OutputChannel* channel = channels[i]; channel != nullptr;
           channel = channel->nextReader) {
        if (!channel->connected || Held(channel) == 0) continue;
        waiting = true;
        moved += Read(channel->passedOn) + Read(channel->writeFailed);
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
