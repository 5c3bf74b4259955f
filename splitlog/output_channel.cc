#include "splitlog/output_channel.h"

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

// Outbound, a blocking byte stream with a single instance: one reader at a
// time.
constexpr std::uint32_t kOpenMode = NP_ACCESS_OUTBOUND;
constexpr std::uint32_t kInstanceCount = 1;
constexpr std::uint32_t kPipeMode = NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | kInstanceCount;
constexpr std::uint32_t kInboundBufferSize = 4096;
constexpr std::uint32_t kOutboundBufferSize = 0;
constexpr std::uint32_t kDefaultTimeout = 0;

// The pipe field of a channel whose pipe was never created.
constexpr HPIPE kNoPipe = ~HPIPE{0};

// How often an idle writer asks whether its reader is still there, and how
// long it pauses after a connect that failed.
constexpr std::int32_t kReaderCheckInterval = 200;  // milliseconds
constexpr std::uint32_t kConnectRetryPause = 200;   // milliseconds

// From this much input held and not yet routed, the thread that routes lines
// leaves every send to the writers. The transaction log's writer has the
// smallest send buffer, so a read seldom brings more than a few lines: any
// line beyond the one being routed tells that the input comes faster than
// one send per line would keep up with.
constexpr std::uint32_t kInputBehind = 1;  // characters

// What the thread that routes lines last told of the input it holds; only
// that thread reads and writes it.
std::uint32_t inputHeld = 0;

// How PassOnQueuedLines waits: it looks every 10 ms, and gives up on readers
// that have taken no line in 100 looks, a second at least.
constexpr std::uint32_t kPassOnPollInterval = 10;  // milliseconds
constexpr int kPassOnQuietPolls = 100;

// A counter has one writer: its own load and store count it without a locked
// instruction. Release and acquire keep a reader from seeing a line dropped
// before it sees it routed.
void Count(LineCounter& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Count(LineCounter& counter, std::uint32_t lines) {
  counter.store(counter.load(std::memory_order_relaxed) + lines, std::memory_order_release);
}

std::uint64_t Read(const LineCounter& counter) { return counter.load(std::memory_order_acquire); }

// Lines queued or in a write: routed, and neither dropped nor done with. The
// counters that only grow later are read last, so the difference never falls
// below 0.
std::uint64_t Held(const OutputChannel* channel) {
  std::uint64_t routed = Read(channel->routed);
  std::uint64_t dropped = Read(channel->droppedNoReader) + Read(channel->droppedQueueFull);
  std::uint64_t done =
      Read(channel->sentWhole) + Read(channel->writeFailed) + Read(channel->passedOn);
  return routed - dropped - done;
}

// A reader that has hung up has gone even though no write has failed yet.
bool ReaderHasGone(HPIPE pipe) {
  std::uint32_t state = 0;
  return DosPeekNPipe(pipe, &state) == NO_ERROR && state == NP_STATE_CLOSING;
}

// The writer's take and write: every queued line, from takeIndex on, into
// the pipe as far as it takes them at once; the first line not taken whole
// then written to its end, however long that waits. The first line leaves
// its slot as it is taken, as the line of a single write would; the others
// stay in their slots during the send (QueueLine fills only free slots), and
// only the lines taken whole and the first line not taken whole leave them
// after it. So a reader that stops reading is owed no more than the 32
// queued and one line. The result is that of the write that waited, or
// NO_ERROR when none was needed: a failed send leaves the failure to it.
APIRET PassOnQueued(OutputChannel* channel) {
  PipeBuffer lines[kSlotCount];
  std::uint32_t count = 0;
  char* first = nullptr;
  Locks::Obtain(channel->lock);
  QueueSlot& head = channel->slots[channel->takeIndex];
  if (head.text != nullptr) {
    first = head.text;
    lines[count++] = PipeBuffer{head.text, head.size - 1};  // the terminator is not sent
    head = QueueSlot{nullptr, 0};
    channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
    channel->writing = true;
    for (; count < kSlotCount; ++count) {
      const QueueSlot& slot = channel->slots[(channel->takeIndex + count - 1) % kSlotCount];
      if (slot.text == nullptr) break;
      lines[count] = PipeBuffer{slot.text, slot.size - 1};
    }
  }
  Locks::Release(channel->lock);
  if (first == nullptr) return NO_ERROR;

  std::uint32_t sent = 0;
  if (DosWriteNoWait(channel->pipe, lines, count, &sent) != NO_ERROR) sent = 0;
  std::uint32_t whole = 0;
  for (; whole < count && lines[whole].length <= sent; ++whole) sent -= lines[whole].length;

  // The first line is out of its slot already; of the others, those taken
  // whole and the first not taken whole leave theirs now.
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
      channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
    }
    if (whole < count) {
      QueueSlot& slot = channel->slots[channel->takeIndex];
      rest = slot.text;
      restLength = slot.size - 1;
      slot = QueueSlot{nullptr, 0};
      channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
    }
    Locks::Release(channel->lock);
  }
  Count(channel->passedOn, whole);

  APIRET w = NO_ERROR;
  if (rest != nullptr) {
    std::uint32_t written = 0;
    w = DosWrite(channel->pipe, rest + sent, restLength - sent, &written);
    Count(w == NO_ERROR ? channel->passedOn : channel->writeFailed);
    delete[] rest;
  }
  channel->writing = false;
  return w;
}

}  // namespace

// A channel record that cannot be had ends the program with the error stop,
// as any record would that the program cannot do without.
OutputChannel* OpenOutputChannel(const char* name) {
  OutputChannel* channel = new (std::nothrow) OutputChannel{};
  WordOps::Check(channel != nullptr, "channel allocation failed");
  Locks::Create(channel->lock);

  APIRET result = DosCreateNPipe(name, &channel->pipe, kOpenMode, kPipeMode, kOutboundBufferSize,
                                 kInboundBufferSize, kDefaultTimeout);
  if (result != NO_ERROR) {
    channel->pipe = kNoPipe;
    SysMessages::ShowSystemMessage(result);
  }

  for (QueueSlot& slot : channel->slots) slot = QueueSlot{nullptr, 0};
  channel->putIndex = 0;
  channel->takeIndex = 0;
  channel->connected = false;
  channel->writing = false;
  CountSem::Create(channel->available, 0);

  if (result != NO_ERROR) CloseOutputChannel(channel);
  return channel;
}

void CloseOutputChannel(OutputChannel*& channel) {
  if (channel == nullptr) return;
  CountSem::Destroy(channel->available);
  if (channel->pipe != kNoPipe) DosClose(channel->pipe);
  Locks::Destroy(channel->lock);
  delete channel;
  channel = nullptr;
}

void NoteInputHeld(std::uint32_t characters) { inputHeld = characters; }

// A copy that cannot be allocated is dropped like a line that finds the
// queue full: the reader of the transaction log is never held back. The send
// is made under the lock, so that the writer cannot let the reader go (and
// close the connection) under it.
void QueueLine(OutputChannel* channel, const char* line) {
  Locks::Obtain(channel->lock);
  Count(channel->routed);
  QueueSlot& slot = channel->slots[channel->putIndex];
  bool connected = channel->connected;
  if (connected && slot.text == nullptr) {
    // The copy is made first: a line the pipe takes in part must have its rest
    // queued, or the stream would go on in the middle of a line.
    std::uint32_t length =
        InputReader::LineLength(line);  // a line of 128 characters keeps them all
    char* text = new (std::nothrow) char[length + 1];
    if (text == nullptr) {
      Count(channel->droppedQueueFull);
    } else {
      std::uint32_t sent = 0;
      bool idle = channel->slots[channel->takeIndex].text == nullptr && !channel->writing;
      if (idle && inputHeld < kInputBehind) {
        PipeBuffer whole{line, length};
        if (DosWriteNoWait(channel->pipe, &whole, 1, &sent) != NO_ERROR) sent = 0;
      }
      if (idle && sent == length) {
        delete[] text;
        Count(channel->sentWhole);
      } else {
        std::memcpy(text, line + sent, length - sent);
        text[length - sent] = '\0';
        slot.text = text;
        slot.size = length - sent + 1;
        channel->putIndex = (channel->putIndex + 1) % kSlotCount;
        CountSem::Signal(channel->available);
      }
    }
  } else {
    Count(connected ? channel->droppedQueueFull : channel->droppedNoReader);
  }
  Locks::Release(channel->lock);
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
        // The wait gives up now and then to ask whether the reader is still
        // there: one that leaves a quiet pipe is let go, and the next reader
        // let in, without a line lost on the way.
        bool timedOut = false;
        CountSem::WaitTimed(channel->available, kReaderCheckInterval, timedOut);
        w = NO_ERROR;
        if (!timedOut) {
          w = PassOnQueued(channel);
        } else if (ReaderHasGone(channel->pipe)) {
          w = ERROR_BROKEN_PIPE;
        }
      } while (w == NO_ERROR);
    }

    Locks::Obtain(channel->lock);
    DosDisConnectNPipe(channel->pipe);
    channel->connected = false;
    Locks::Release(channel->lock);
    if (readerConnected) ServiceStatus::ReaderLeft(channel);

    if (terminationRequested) return;
    // A connect that fails fails again at once while its cause lasts (the
    // pipe directory removed, say): a pause keeps the writer from spinning.
    if (!readerConnected) DosSleep(kConnectRetryPause);
  }
}

LineCounts CountLines(const OutputChannel* channel, bool atEnd) {
  LineCounts counts{};
  counts.noReader = Read(channel->droppedNoReader);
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

void PassOnQueuedLines(OutputChannel* const* channels, std::size_t count) {
  std::uint64_t lastMoved = 0;
  for (int quietPolls = 0; quietPolls < kPassOnQuietPolls;) {
    bool waiting = false;
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const OutputChannel* channel = channels[i];
      if (channel == nullptr || !channel->connected || Held(channel) == 0) continue;
      waiting = true;
      moved += Read(channel->passedOn) + Read(channel->writeFailed);
    }
    if (!waiting) return;
    if (moved != lastMoved) {
      lastMoved = moved;
      quietPolls = 0;
    } else {
      ++quietPolls;
    }
    DosSleep(kPassOnPollInterval);
  }
}

}  // namespace OutputChannels
