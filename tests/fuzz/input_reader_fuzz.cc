// splitlog's reader fed arbitrary bytes cut into arbitrary reads: every read
// it asks for, every line NextLine cuts, what it still holds after each, and
// where RouteLine sends the line are held against a model of the rules. The
// model knows nothing of the reader's code or its constants: it foresees the
// whole run from the script of reads before the reader starts, with the
// figures that the rules fix written out (4096, 128, 126) or taken from
// tests/rules.h (the queue's slots, the tag's columns). The console is a memory file, and the two
// channels are emptied by this target the way their writers empty them.
//
// Input: two bytes of set-up, then the stream. The first byte says which
// channels have a reader (bit 0 SMTP, bit 1 POP); the second how many lines
// are routed between two emptyings of the queues (1 to 40), so that full
// queues are met too. In the stream, 0xFF starts an escape: 0xFF 0x00 ends a
// read, 0xFF 0x01 is a failed read, 0xFF 0x02 a read of no bytes, and 0xFF
// 0xFF a literal 0xFF. A read longer than the room asked for gives what fits
// and keeps the rest for the next one, as a pipe does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channels.h"
#include "support/count_sem.h"
#include "support/locks.h"
#include "tests/console_text.h"
#include "tests/rules.h"

namespace {

constexpr std::size_t kMaxEmptyEvery = 40;

#define EXPECT(condition, what)                                               \
  do {                                                                        \
    if (!(condition)) {                                                       \
      std::fprintf(stderr, "input_reader_fuzz: %s (%s)\n", what, #condition); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

// One read of the pipe.
struct Read {
  enum Kind { kBytes, kNothing, kFailure } kind;
  std::string bytes;
};

// Where a read was asked to land, and for how much.
struct Request {
  std::size_t offset;
  std::size_t length;
  bool operator==(const Request&) const = default;
};

// The pipe, as both the reader and the model meet it: the same script, taken
// the same way. This is the world around the reader, not a rule of its own.
struct Pipe {
  std::deque<Read> script;

  // False for a failed read; `got` is what the read gave.
  bool Take(std::size_t length, std::string& got) {
    got.clear();
    if (script.empty()) return true;
    Read& next = script.front();
    if (next.kind == Read::kFailure) {
      script.pop_front();
      return false;
    }
    if (next.kind == Read::kNothing) {
      script.pop_front();
      return true;
    }
    got = next.bytes.substr(0, length);
    next.bytes.erase(0, got.size());
    if (next.bytes.empty()) script.pop_front();
    return true;
  }
};

// --- The model ---------------------------------------------------------------

enum Route { kConsole, kSmtp, kPop };

// What one call of NextLine should do: the reads it asks for, then either a
// line (`taken` characters off the front, `line` the characters the reader's
// line holds) or the end of the input; and what is held afterwards.
struct Step {
  std::vector<Request> reads;
  bool end = false;
  std::size_t taken = 0;
  std::string line;
  std::string heldAfter;
};

// A line cut from the held text: how much it takes off the front, the
// characters it is given out as, and whether the rest of it is still to
// come (to be passed over by the next call).
struct Cut {
  std::size_t taken;
  std::string line;
  bool restToCome = false;
};

// The line the rules cut from `held`, if one is due. `stopped` is true once
// a read in this call has brought nothing (the pipe ended, failed, or gave
// no bytes).
//   - A NUL stands among the first 127 characters of a line's text (before
//     its CR LF, or with none held): the text ends there and CR LF follows
//     it. With the CR LF held, the line goes with it; without, the line
//     takes up to its NUL, and the rest of it is passed over next.
//   - A CR LF is held: the line runs to it. With at most 128 characters, CR LF
//     included, it goes whole; a longer one keeps its first 126 with CR LF
//     after them, and the rest of it up to its CR LF is dropped.
//   - 128 or more are held with no CR LF: 126 of them go with CR LF added.
//   - The pipe has stopped: whatever is held goes, as far as 126 of it, with
//     CR LF added. Nothing held then is the end of the input.
//   - Otherwise more must be read first.

std::optional<Cut> CutDue(const std::string& held, bool stopped) {
  std::size_t end = held.find("\r\n");
  std::size_t nul = held.find('\0');
  if (nul != std::string::npos && nul <= 126 && (end == std::string::npos || nul < end)) {
    if (end == std::string::npos) return Cut{nul + 1, held.substr(0, nul) + "\r\n", true};
    return Cut{end + 2, held.substr(0, nul) + "\r\n"};
  }
  if (end != std::string::npos) {
    std::size_t length = end + 2;
    if (length <= 128) return Cut{length, held.substr(0, length)};
    return Cut{length, held.substr(0, 126) + "\r\n"};
  }
  if (held.size() >= 128) return Cut{126, held.substr(0, 126) + "\r\n"};
  if (stopped && !held.empty()) {
    std::size_t length = held.size() < 126 ? held.size() : 126;
    return Cut{length, held.substr(0, length) + "\r\n"};
  }
  return std::nullopt;
}

// The rest of a line cut at a NUL: the held text goes up to and with its
// CR LF, read for as long as that takes, each read asking for all the room
// left. A CR last in what is held stays for the next read, which may bring
// its LF. False when the pipe stops first: the rest goes whole, and the
// input has ended.
bool PassOverRest(Pipe& pipe, std::string& held, Step& step) {
  std::string got;
  for (;;) {
    std::size_t end = held.find("\r\n");
    if (end != std::string::npos) {
      held.erase(0, end + 2);
      return true;
    }
    held.erase(0, !held.empty() && held.back() == '\r' ? held.size() - 1 : held.size());
    step.reads.push_back(Request{held.size(), 4096 - held.size()});
    if (!pipe.Take(4096 - held.size(), got) || got.empty()) {
      held.clear();
      return false;
    }
    held += got;
  }
}

// The whole run, foreseen: one read of the whole empty buffer first (a
// failure counts as no bytes, and reading simply goes on in the first call),
// then the steps, each reading only while no line is due and the pipe has
// not stopped, each read asking for all the room left after the held text.
std::vector<Step> Foresee(Pipe pipe, std::vector<Request>& firstRead, std::string& heldFirst) {
  std::string held;
  std::string got;
  firstRead = {Request{0, 4096}};
  if (pipe.Take(4096, got)) held = got;
  heldFirst = held;

  std::vector<Step> steps;
  bool restToCome = false;
  for (;;) {
    Step step;
    if (restToCome && !PassOverRest(pipe, held, step)) {
      step.end = true;
      step.heldAfter = held;
      steps.push_back(step);
      return steps;
    }
    bool stopped = false;
    std::optional<Cut> cut;
    while (!(cut = CutDue(held, stopped)) && !stopped) {
      step.reads.push_back(Request{held.size(), 4096 - held.size()});
      stopped = !pipe.Take(4096 - held.size(), got) || got.empty();
      held += got;
    }
    if (!cut) {
      step.end = true;
      step.heldAfter = held;
      steps.push_back(step);
      return steps;
    }
    step.taken = cut->taken;
    step.line = cut->line;
    restToCome = cut->restToCome;
    held.erase(0, cut->taken);
    step.heldAfter = held;
    steps.push_back(step);
  }
}

// The tag's first character is "S" or "P", and its second must be a space.
Route RouteOf(const std::string& text) {
  constexpr std::size_t kTag = Rules::kTagColumn - 1;  // counted from 0
  if (text.size() < Rules::kTaggedLength || text[kTag + 1] != ' ') return kConsole;
  if (text[kTag] == 'S') return kSmtp;
  if (text[kTag] == 'P') return kPop;
  return kConsole;
}

// --- The reader under test, and what it meets ----------------------------------

Pipe realPipe;
std::vector<Request> realReads;  // since the last comparison
InputReader::ReaderState* reader = nullptr;
OutputChannels::OutputPipe* smtpPipe = &OutputChannels::outputPipes[OutputChannels::kSmtpPipe];
OutputChannels::OutputPipe* popPipe = &OutputChannels::outputPipes[OutputChannels::kPopPipe];
OutputChannels::OutputChannel* smtpChannel = &smtpPipe->channels[0];
OutputChannels::OutputChannel* popChannel = &popPipe->channels[0];
off_t consoleSeen = 0;

}  // namespace

// The pipe layer that splitlog's reader and channels call. Reads must land in
// the reader's buffer and ask for no more than its free room: an overrun into
// the next field of the reader's state is one that no sanitizer sees.
APIRET DosRead(HFILE, void* buffer, std::uint32_t length, std::uint32_t* actual) {
  char* start = reader->inputBuffer;
  char* at = static_cast<char*>(buffer);
  std::size_t size = sizeof reader->inputBuffer;
  EXPECT(at >= start && at <= start + size, "a read outside the input buffer");
  std::size_t offset = static_cast<std::size_t>(at - start);
  EXPECT(length <= size - offset, "a read past the end of the input buffer");
  realReads.push_back(Request{offset, length});
  std::string got;
  if (!realPipe.Take(length, got)) {
    *actual = 0xBAD;  // a failed read leaves a count that must not be used
    return ERROR_BROKEN_PIPE;
  }
  std::memcpy(at, got.data(), got.size());
  *actual = static_cast<std::uint32_t>(got.size());
  return NO_ERROR;
}

APIRET DosCreateNPipe(const char*, HPIPE* pipe, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint32_t) {
  *pipe = 1;
  return NO_ERROR;
}
APIRET DosClose(HFILE) { return NO_ERROR; }
APIRET DosOpen(const char*, HFILE*, std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t, void*) {
  return ERROR_INVALID_PARAMETER;
}
APIRET DosConnectNPipe(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET DosWrite(HFILE, const void*, std::uint32_t, std::uint32_t*) {
  return ERROR_INVALID_PARAMETER;
}
APIRET PipeWriteNoWait(HFILE, const PipeBuffer*, std::uint32_t, std::uint32_t*) {
  return ERROR_INVALID_PARAMETER;
}
APIRET DosDisConnectNPipe(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET PipeWaitWake(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET PipeWake(HPIPE) { return NO_ERROR; }
APIRET PipeQueryClient(HPIPE, PipeClientIds*) { return ERROR_PIPE_NOT_CONNECTED; }
APIRET PipeReadRequest(HPIPE, void*, std::uint32_t, std::uint32_t, std::uint32_t* actual) {
  *actual = 0;
  return ERROR_PIPE_NOT_CONNECTED;
}

namespace {

// A channel as the model sees it: a reader or none, and the lines queued and
// not yet taken, of which a channel holds a whole queue; a line that finds them all
// taken is dropped.
struct Queue {
  OutputChannels::OutputChannel* channel;
  bool connected;
  std::vector<std::string> lines;

  void Offer(const std::string& text) {
    if (connected && lines.size() < Rules::kQueueSlots) lines.push_back(text);
  }

  // Takes every queued line in ring order as the channel's writer would, and
  // holds each against the model.
  void Empty() {
    const std::size_t ring = channel->slotCount;
    for (const std::string& want : lines) {
      Locks::Obtain(channel->lock);
      OutputChannels::QueueSlot& slot = channel->slots[channel->takeIndex];
      EXPECT(slot.text != nullptr, "a line the model queued is missing");
      EXPECT(slot.size == want.size() + 1, "a queued copy of the wrong size");
      EXPECT(std::memcmp(slot.text, want.data(), want.size()) == 0 && slot.text[want.size()] == 0,
             "a queued copy differs");
      Locks::Release(channel->lock);

      Locks::Obtain(channel->lock);
      delete[] slot.text;
      slot = OutputChannels::QueueSlot{nullptr, 0, 0, false};
      channel->takeIndex = static_cast<std::uint32_t>((channel->takeIndex + 1) % ring);
      Locks::Release(channel->lock);
    }
    lines.clear();
    for (std::uint32_t i = 0; i < channel->slotCount; ++i) {
      const OutputChannels::QueueSlot& slot = channel->slots[i];
      EXPECT(slot.text == nullptr && slot.size == 0, "a line queued that the model dropped");
    }
  }
};

std::string ConsoleWritten() {
  off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  std::string bytes(static_cast<std::size_t>(end - consoleSeen), '\0');
  EXPECT(pread(STDOUT_FILENO, bytes.data(), bytes.size(), consoleSeen) ==
             static_cast<ssize_t>(bytes.size()),
         "the console cannot be read back");
  consoleSeen = end;
  return bytes;
}

void ExpectReads(const std::vector<Request>& want) {
  EXPECT(realReads == want, "the reads asked for differ");
  realReads.clear();
}

void ExpectHeld(const std::string& held) {
  EXPECT(reader->buffered == held.size(), "a different count of characters held");
  EXPECT(std::memcmp(reader->inputBuffer, held.data(), held.size()) == 0,
         "different characters held");
  if (held.size() < 4096)
    EXPECT(reader->inputBuffer[held.size()] == '\0', "no NUL after the held text");
}

std::deque<Read> ParseReads(const std::uint8_t* data, std::size_t size) {
  std::deque<Read> reads;
  std::string chunk;
  auto endChunk = [&] {
    if (!chunk.empty()) reads.push_back(Read{Read::kBytes, chunk});
    chunk.clear();
  };
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0xFF || i + 1 == size) {
      chunk += static_cast<char>(data[i]);
      continue;
    }
    switch (data[++i]) {
      case 0x00:
        endChunk();
        break;
      case 0x01:
        endChunk();
        reads.push_back(Read{Read::kFailure, {}});
        break;
      case 0x02:
        endChunk();
        reads.push_back(Read{Read::kNothing, {}});
        break;
      default:
        chunk += static_cast<char>(data[i]);
    }
  }
  endChunk();
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CountSem::Initialize();
  int console = memfd_create("console", 0);
  if (console < 0 || dup2(console, STDOUT_FILENO) < 0) std::abort();
  close(console);
  if (!OutputChannels::OpenOutputPipe(*smtpPipe) || !OutputChannels::OpenOutputPipe(*popPipe))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Queue smtp{smtpChannel, (data[0] & 1) != 0, {}};
  Queue pop{popChannel, (data[0] & 2) != 0, {}};
  smtpChannel->connected = smtp.connected;
  popChannel->connected = pop.connected;
  std::size_t emptyEvery = data[1] % kMaxEmptyEvery + 1;

  realPipe = Pipe{ParseReads(data + 2, size - 2)};
  std::vector<Request> firstRead;
  std::string heldFirst;
  const std::vector<Step> steps = Foresee(realPipe, firstRead, heldFirst);

  // The reader must not rely on a cleared state, so it starts on stale bytes.
  reader = new InputReader::ReaderState;
  std::memset(reader, 0x55, sizeof *reader);
  reader->input = 1;
  ftruncate(STDOUT_FILENO, 0);
  lseek(STDOUT_FILENO, 0, SEEK_SET);
  consoleSeen = 0;
  realReads.clear();

  InputReader::FirstRead(*reader);
  ExpectReads(firstRead);
  ExpectHeld(heldFirst);

  std::size_t routed = 0;
  for (const Step& want : steps) {
    std::uint32_t taken = InputReader::NextLine(*reader);
    ExpectReads(want.reads);
    ExpectHeld(want.heldAfter);
    if (want.end) {
      EXPECT(taken == 0, "a line where the input has ended");
      break;
    }
    EXPECT(taken == want.taken, "NextLine took a different count");
    EXPECT(want.line.size() <= 128 && want.line.compare(want.line.size() - 2, 2, "\r\n") == 0,
           "the model gave a line that does not end in CR LF within 128 characters");
    EXPECT(want.line.size() <= sizeof reader->line, "a line the reader has no room for");
    // Lines are passed on as NUL-terminated texts, so one that held a NUL
    // would lose its line end there.
    EXPECT(want.line.find('\0') == std::string::npos, "the model gave a line with a NUL");
    EXPECT(std::memcmp(reader->line, want.line.data(), want.line.size()) == 0, "a different line");
    if (want.line.size() < 128)
      EXPECT(want.line.size() < sizeof reader->line && reader->line[want.line.size()] == '\0',
             "no NUL after the line");

    InputReader::RouteLine(*reader, smtpPipe, popPipe);
    const std::string& text = want.line;
    Route route = RouteOf(text);
    EXPECT(ConsoleWritten() == (route == kConsole ? ConsoleText::OnConsole(text) : ""),
           "the console got other text");
    if (route == kSmtp) smtp.Offer(text);
    if (route == kPop) pop.Offer(text);
    if (++routed % emptyEvery == 0) {
      smtp.Empty();
      pop.Empty();
    }
  }
  smtp.Empty();
  pop.Empty();
  delete reader;
  reader = nullptr;
  return 0;
}
