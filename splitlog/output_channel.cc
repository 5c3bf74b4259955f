#include "splitlog/output_channel.h"

#include <cstring>
#include <new>

#include "platform/timer.h"
#include "splitlog/input_reader.h"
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

std::uint64_t Read(const LineCounter& counter) { return counter.load(std::memory_order_acquire); }

// Lines queued or in a write: routed, and neither dropped nor done with. The
// counters that only grow later are read last, so the difference never falls
// below 0.
std::uint64_t Held(const OutputChannel* channel) {
  std::uint64_t routed = Read(channel->routed);
  std::uint64_t dropped = Read(channel->droppedNoReader) + Read(channel->droppedQueueFull);
  std::uint64_t done = Read(channel->writeFailed) + Read(channel->passedOn);
  return routed - dropped - done;
}

// A reader that has hung up has gone even though no write has failed yet.
bool ReaderHasGone(HPIPE pipe) {
  std::uint32_t state = 0;
  return DosPeekNPipe(pipe, &state) == NO_ERROR && state == NP_STATE_CLOSING;
}

// The writer's take and write: the line at takeIndex, if there is one,
// out of its slot and into the pipe; the result of its write.
APIRET PassOnNextLine(OutputChannel* channel) {
  Locks::Obtain(channel->lock);
  QueueSlot& slot = channel->slots[channel->takeIndex];
  char* text = slot.text;
  std::uint32_t size = slot.size;
  if (text != nullptr) {
    slot = QueueSlot{nullptr, 0};
    channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
  }
  Locks::Release(channel->lock);

  APIRET w = NO_ERROR;
  if (text != nullptr) {
    // The terminator is not sent; a short write goes unnoticed.
    std::uint32_t written = 0;
    if (size > 1) w = DosWrite(channel->pipe, text, size - 1, &written);
    Count(w == NO_ERROR ? channel->passedOn : channel->writeFailed);
    delete[] text;
  }
  return w;
}

}  // namespace

// A channel record that cannot be had ends the program with the error stop,
// as any record would that the program cannot do without.
OutputChannel* OpenOutputChannel(const char* name) {
  OutputChannel* channel = new (std::nothrow) OutputChannel{};
  WordOps::Check(channel != nullptr);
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

// A copy that cannot be allocated is dropped like a line that finds the
// queue full: the reader of the transaction log is never held back.
void QueueLine(OutputChannel* channel, const char* line) {
  Locks::Obtain(channel->lock);
  Count(channel->routed);
  QueueSlot& slot = channel->slots[channel->putIndex];
  bool connected = channel->connected;
  if (connected && slot.text == nullptr) {
    std::uint32_t size =
        InputReader::LineLength(line) + 1;  // a line of 128 characters keeps them all
    char* text = new (std::nothrow) char[size];
    if (text != nullptr) {
      std::memcpy(text, line, size - 1);
      text[size - 1] = '\0';
      slot.text = text;
      slot.size = size;
      channel->putIndex = (channel->putIndex + 1) % kSlotCount;
      CountSem::Signal(channel->available);
    } else {
      Count(channel->droppedQueueFull);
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
      APIRET w;
      do {
        // The wait gives up now and then to ask whether the reader is still
        // there: one that leaves a quiet pipe is let go, and the next reader
        // let in, without a line lost on the way.
        bool timedOut = false;
        CountSem::WaitTimed(channel->available, kReaderCheckInterval, timedOut);
        w = NO_ERROR;
        if (!timedOut) {
          w = PassOnNextLine(channel);
        } else if (ReaderHasGone(channel->pipe)) {
          w = ERROR_BROKEN_PIPE;
        }
      } while (w == NO_ERROR);
    }

    Locks::Obtain(channel->lock);
    DosDisConnectNPipe(channel->pipe);
    channel->connected = false;
    Locks::Release(channel->lock);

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
