// splitlog's reader fed arbitrary bytes cut into arbitrary reads: every line
// NextLine cuts, every read it asks for and where RouteLine sends the line
// are held against a model of the reader's rules, written from their
// description and not from the code. The console is a memory file, and the
// two channels are emptied by this target the way their writers empty them.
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
#include <string>
#include <vector>

#include "platform/pipes.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channel.h"
#include "support/count_sem.h"
#include "support/locks.h"
#include "tests/console_text.h"

namespace {

constexpr std::size_t kHeld = kInputBufferSize;
constexpr std::size_t kLine = kLineSize;
constexpr std::size_t kQueued = kQueuedLineSize - 1;  // characters a queued line keeps
constexpr std::size_t kMaxDrainEvery = 40;

#define EXPECT(condition, what)                                              \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "line_cutter_fuzz: %s (%s)\n", what, #condition); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

// One read of the pipe.
struct Read {
  enum Kind { kBytes, kNothing, kFailure } kind;
  std::string bytes;
};

// Where a read was asked to land, and for how much.
struct Request {
  std::size_t offset;
  std::uint32_t length;
  bool operator==(const Request&) const = default;
};

// The pipe, as both the reader and the model see it: the same script, taken
// the same way.
struct Pipe {
  std::deque<Read> script;
  std::vector<Request> requests;  // since the last comparison

  // False for a failed read; `got` is what the read gave.
  bool Take(std::size_t offset, std::uint32_t length, std::string& got) {
    requests.push_back(Request{offset, length});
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

Pipe realPipe;
ReaderState* reader = nullptr;
OutputChannel* smtpChannel = nullptr;
OutputChannel* popChannel = nullptr;
off_t consoleSeen = 0;

}  // namespace

// The pipe layer that splitlog's reader and channels call. Reads must land in
// the reader's buffer and ask for no more than its free room: an overrun into
// the next field of the reader's state is one that no sanitizer sees.
APIRET DosRead(HFILE, void* buffer, std::uint32_t length, std::uint32_t* actual) {
  char* start = reader->inputBuffer;
  char* at = static_cast<char*>(buffer);
  EXPECT(at >= start && at <= start + kHeld, "a read outside the input buffer");
  std::size_t offset = static_cast<std::size_t>(at - start);
  EXPECT(length <= kHeld - offset, "a read past the end of the input buffer");
  std::string got;
  if (!realPipe.Take(offset, length, got)) {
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
APIRET DosDisConnectNPipe(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET DosPeekNPipe(HPIPE, std::uint32_t*) { return ERROR_INVALID_PARAMETER; }

namespace {

// The reader's rules. The held text is cut at its first CR LF; a line keeps
// at most 128 characters, its line end included, and the rest of a longer
// one is dropped. More is read only while no CR LF is held and fewer than 128
// characters are, into all the free room. With 128 held and no CR LF, 126 go
// out with CR LF added. When the input gives nothing more, the held text goes
// out as one line of all but its last two characters, with CR LF added; with
// fewer than three characters held, the input has ended.
struct Model {
  Pipe pipe;
  std::string held;

  void FirstRead() {
    std::string got;
    held = pipe.Take(0, kHeld, got) ? got : "";
  }

  // The characters taken, 0 at the end; `line` is the line given out.
  std::size_t NextLine(std::string& line) {
    std::size_t cr = std::string::npos;
    for (;;) {
      cr = held.find("\r\n");
      if (cr != std::string::npos || held.size() >= kLine) break;
      std::string got;
      if (!pipe.Take(held.size(), static_cast<std::uint32_t>(kHeld - held.size()), got)) break;
      held += got;
      if (got.empty()) break;
    }
    if (cr != std::string::npos) {
      std::size_t taken = cr + 2;
      line = held.substr(0, taken < kLine ? taken : kLine);
      held.erase(0, taken);
      return taken;
    }
    if (held.size() < 3) return 0;
    std::size_t taken = (held.size() < kLine ? held.size() : kLine) - 2;
    line = held.substr(0, taken) + "\r\n";
    held.erase(0, taken);
    return taken;
  }
};

// What a line carries on: its characters before the first NUL, since lines
// are passed on as NUL-terminated texts.
std::string Text(const std::string& line) { return line.substr(0, line.find('\0')); }

enum Route { kConsole, kSmtp, kPop };

// The 21st character is the tag, "S" or "P", and the 22nd must be a space.
Route RouteOf(const std::string& text) {
  if (text.size() < 22 || text[21] != ' ') return kConsole;
  if (text[20] == 'S') return kSmtp;
  if (text[20] == 'P') return kPop;
  return kConsole;
}

// A channel as the model sees it: the lines queued and not yet taken.
struct Queue {
  OutputChannel* channel;
  bool connected;
  std::vector<std::string> lines;

  void Offer(const std::string& text) {
    if (connected && lines.size() < kSlotCount) lines.push_back(text.substr(0, kQueued));
  }

  // Takes every queued line as the channel's writer would, one unit of the
  // semaphore before each take, and holds each against the model.
  void Empty() {
    for (const std::string& want : lines) {
      CountSem::Wait(channel->available);
      Locks::Obtain(channel->lock);
      QueueSlot& slot = channel->slots[channel->takeIndex];
      EXPECT(slot.text != nullptr, "a line the model queued is missing");
      EXPECT(slot.size == want.size() + 1, "a queued copy of the wrong size");
      EXPECT(std::memcmp(slot.text, want.data(), slot.size) == 0, "a queued copy differs");
      delete[] slot.text;
      slot = QueueSlot{nullptr, 0};
      channel->takeIndex = (channel->takeIndex + 1) % kSlotCount;
      Locks::Release(channel->lock);
    }
    lines.clear();
    EXPECT(channel->available->count == 0, "the semaphore counts lines that are not queued");
    for (const QueueSlot& slot : channel->slots)
      EXPECT(slot.text == nullptr && slot.size == 0, "a line queued that the model dropped");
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

void ExpectSameState(Model& model) {
  EXPECT(realPipe.requests == model.pipe.requests, "the reads asked for differ");
  realPipe.requests.clear();
  model.pipe.requests.clear();
  EXPECT(reader->buffered == model.held.size(), "a different count of characters held");
  EXPECT(std::memcmp(reader->inputBuffer, model.held.data(), model.held.size()) == 0,
         "different characters held");
  if (model.held.size() < kHeld)
    EXPECT(reader->inputBuffer[model.held.size()] == '\0', "no NUL after the held text");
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
  lineEnd[0] = '\r';
  lineEnd[1] = '\n';
  int console = memfd_create("console", 0);
  if (console < 0 || dup2(console, STDOUT_FILENO) < 0) std::abort();
  close(console);
  smtpChannel = OpenOutputChannel("\\PIPE\\KorvelSMTPLog");
  popChannel = OpenOutputChannel("\\PIPE\\KorvelPOPLog");
  if (smtpChannel == nullptr || popChannel == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Queue smtp{smtpChannel, (data[0] & 1) != 0, {}};
  Queue pop{popChannel, (data[0] & 2) != 0, {}};
  smtpChannel->connected = smtp.connected;
  popChannel->connected = pop.connected;
  std::size_t emptyEvery = data[1] % kMaxDrainEvery + 1;

  Model model;
  realPipe = Pipe{ParseReads(data + 2, size - 2), {}};
  model.pipe = realPipe;

  // The reader must not rely on a cleared state, so it starts on stale bytes.
  reader = new ReaderState;
  std::memset(reader, 0x55, sizeof *reader);
  reader->input = 1;
  ftruncate(STDOUT_FILENO, 0);
  lseek(STDOUT_FILENO, 0, SEEK_SET);
  consoleSeen = 0;

  FirstRead(*reader);
  model.FirstRead();
  ExpectSameState(model);

  std::size_t routed = 0;
  for (;;) {
    std::string want;
    std::size_t wantTaken = model.NextLine(want);
    std::uint32_t taken = NextLine(*reader);
    EXPECT(taken == wantTaken, "NextLine took a different count");
    ExpectSameState(model);
    if (taken == 0) break;
    EXPECT(std::memcmp(reader->line, want.data(), want.size()) == 0, "a different line");
    if (want.size() < kLine) EXPECT(reader->line[want.size()] == '\0', "no NUL after the line");

    RouteLine(*reader, smtpChannel, popChannel);
    std::string text = Text(want);
    Route route = RouteOf(text);
    std::string shown = ConsoleWritten();
    EXPECT(shown == (route == kConsole ? ConsoleText::OnConsole(text) : ""),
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
