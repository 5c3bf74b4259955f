#include "splitlog/output_channel.h"

#include <cstring>
#include <new>

#include "splitlog/termination.h"
#include "support/sys_messages.h"
#include "support/word_ops.h"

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

std::uint32_t LineLength(const char* line) {
  std::uint32_t length = 0;
  while (length < kQueuedLineSize && line[length] != '\0') ++length;
  return length;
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
  QueueSlot& slot = channel->slots[channel->putIndex];
  if (channel->connected && slot.text == nullptr) {
    std::uint32_t size = LineLength(line) + 1;  // a line of 128 characters keeps them all
    char* text = new (std::nothrow) char[size];
    if (text != nullptr) {
      std::memcpy(text, line, size - 1);
      text[size - 1] = '\0';
      slot.text = text;
      slot.size = size;
      channel->putIndex = (channel->putIndex + 1) % kSlotCount;
      CountSem::Signal(channel->available);
    }
  }
  Locks::Release(channel->lock);
}

void PipeWriter(std::uintptr_t param) {
  OutputChannel* channel = reinterpret_cast<OutputChannel*>(param);
  for (;;) {
    APIRET r = DosConnectNPipe(channel->pipe);
    if (r == NO_ERROR || r == ERROR_PIPE_NOT_CONNECTED) {
      channel->connected = true;
      APIRET w;
      do {
        CountSem::Wait(channel->available);

        Locks::Obtain(channel->lock);
        QueueSlot& slot = channel->slots[channel->takeIndex];
        char* text = slot.text;
        std::uint32_t size = slot.size;
        if (text != nullptr) {
          slot = QueueSlot{nullptr, 0};
          channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
        }
        Locks::Release(channel->lock);

        w = NO_ERROR;
        if (text != nullptr) {
          // The terminator is not sent; a short write goes unnoticed.
          std::uint32_t written = 0;
          if (size > 1) w = DosWrite(channel->pipe, text, size - 1, &written);
          delete[] text;
        }
      } while (w == NO_ERROR);
    }

    Locks::Obtain(channel->lock);
    DosDisConnectNPipe(channel->pipe);
    channel->connected = false;
    Locks::Release(channel->lock);

    if (terminationRequested) return;
  }
}
