#include "splitlog/input_reader.h"

#include <cstring>

#include "platform/console.h"
#include "support/word_ops.h"

namespace InputReader {

namespace {

constexpr std::uint32_t kLineEndLength = 2;
// A line that gets its CR LF from the reader (a piece of a long line still
// without its end, a tail, an over-long line) keeps at most this many of its
// characters, so that it fits the line with the CR LF after them.
constexpr std::uint32_t kPieceLength = kLineSize - kLineEndLength;

// Counted only by the routing thread, as the output pipes count their lines.
OutputChannels::LineCounter consoleLines{0};

// Where the next read lands: just after the held text.
void* FreeRoom(ReaderState& reader) {
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(reader.inputBuffer);
  return reinterpret_cast<void*>(WordOps::AddAddress(start, reader.buffered));
}

// The position of the first line end in the held text, or false when there is
// none.
bool FindLineEnd(const ReaderState& reader, std::uint32_t& p) {
  for (p = 0; p + 1 < reader.buffered; ++p)
    if (reader.inputBuffer[p] == kLineEnd[0] && reader.inputBuffer[p + 1] == kLineEnd[1])
      return true;
  return false;
}

// The position of the first NUL among the first `count` held characters, or
// false when there is none. A NUL further on than a piece's length is never
// in a line's text: the line is cut before it.
bool FindNul(const ReaderState& reader, std::uint32_t count, std::uint32_t& z) {
  std::uint32_t within = count < kPieceLength + 1 ? count : kPieceLength + 1;
  const void* nul = std::memchr(reader.inputBuffer, '\0', within);
  if (nul == nullptr) return false;
  z = static_cast<std::uint32_t>(static_cast<const char*>(nul) - reader.inputBuffer);
  return true;
}

void TakeFront(ReaderState& reader, std::uint32_t n) {
  std::memmove(reader.inputBuffer, reader.inputBuffer + n, reader.buffered - n);
  reader.buffered -= n;
  reader.inputBuffer[reader.buffered] = '\0';
}

// Reads more into the room after the held text; false when the read failed
// or brought nothing.
bool ReadMore(ReaderState& reader) {
  std::uint32_t received = 0;
  if (DosRead(reader.input, FreeRoom(reader), kInputBufferSize - reader.buffered, &received) !=
      NO_ERROR)
    return false;
  reader.buffered += received;
  if (reader.buffered < kInputBufferSize) reader.inputBuffer[reader.buffered] = '\0';
  return received > 0;
}

// Passes over the rest of a line that was cut at a NUL, up to and with its
// line end, reading as long as it takes. A CR at the end of the held text is
// kept, since its LF may come in the next read. False when the input ended
// (or a read failed) first: the rest of the line is then dropped whole.
bool PassOverRest(ReaderState& reader) {
  for (;;) {
    std::uint32_t p = 0;
    if (FindLineEnd(reader, p)) {
      TakeFront(reader, p + kLineEndLength);
      reader.dropping = false;
      return true;
    }
    bool lastIsCr = reader.buffered > 0 && reader.inputBuffer[reader.buffered - 1] == kLineEnd[0];
    TakeFront(reader, reader.buffered - (lastIsCr ? 1 : 0));
    if (!ReadMore(reader)) {
      TakeFront(reader, reader.buffered);
      reader.dropping = false;
      return false;
    }
  }
}

}  // namespace

std::uint64_t ConsoleLines() { return consoleLines.load(std::memory_order_acquire); }

std::uint32_t LineLength(const char* line) {
  std::uint32_t length = 0;
  while (length < kLineSize && line[length] != '\0') ++length;
  return length;
}

bool ReadInput(HFILE input, OutputChannels::OutputPipe* smtpPipe,
               OutputChannels::OutputPipe* popPipe) {
  ReaderState reader{};
  reader.input = input;
  FirstRead(reader);
  bool brought = false;
  for (;;) {
    std::uint32_t n = NextLine(reader);
    if (n > 0) {
      RouteLine(reader, smtpPipe, popPipe);
      brought = true;
    }
    // After a break the read that would wait fails, so the lines the server
    // has already handed over are routed before the end and not lost with
    // the socket.
    if (n == 0) return brought;
  }
}

void FirstRead(ReaderState& reader) {
  std::uint32_t received = 0;
  if (DosRead(reader.input, reader.inputBuffer, kInputBufferSize, &received) != NO_ERROR)
    received = 0;
  reader.buffered = received;
  if (reader.buffered < kInputBufferSize) reader.inputBuffer[reader.buffered] = '\0';
  reader.dropping = false;
}

// The log carries no NUL, but a line passed on as a NUL-terminated text
// would lose its line end at one and run into the next line. So a NUL ends
// the line's text where it stands, and the line gets its CR LF there, as an
// over-long line is cut; the rest of that line, up to its CR LF, is dropped.
std::uint32_t NextLine(ReaderState& reader) {
  if (reader.dropping && !PassOverRest(reader)) return 0;

  bool complete = false;
  std::uint32_t n = 0;
  std::uint32_t p = 0;
  std::uint32_t z = 0;
  for (;;) {
    if (reader.buffered >= kLineEndLength && FindLineEnd(reader, p)) {
      complete = true;
      n = p + kLineEndLength;
      break;
    }
    // The text of a line that holds a NUL ends there: no need to wait for more.
    if (FindNul(reader, reader.buffered, z)) break;
    if (reader.buffered >= kLineSize) break;
    if (!ReadMore(reader)) break;
  }

  bool cutAtNul = FindNul(reader, complete ? p : reader.buffered, z);
  if (cutAtNul) {
    // Without its line end held, the line takes up to its NUL now and the
    // rest is passed over by the next call.
    if (!complete) {
      n = z + 1;
      reader.dropping = true;
    }
  } else if (!complete) {
    // Without a line end of its own the held text goes out as far as it
    // fits, however little of it there is; only an empty buffer ends the
    // input.
    n = reader.buffered < kPieceLength ? reader.buffered : kPieceLength;
  }
  if (n == 0) return 0;

  // An over-long line keeps its start and is given a line end, like a piece,
  // so that it does not run into the next line; the rest of it is dropped.
  bool endAdded = cutAtNul || !complete || n > kLineSize;
  std::uint32_t kept = n;
  if (cutAtNul) {
    kept = z;
  } else if (endAdded) {
    kept = n < kPieceLength ? n : kPieceLength;
  }
  std::memcpy(reader.line, reader.inputBuffer, kept);
  TakeFront(reader, n);

  if (endAdded) {
    reader.line[kept] = kLineEnd[0];
    reader.line[kept + 1] = kLineEnd[1];
    kept += kLineEndLength;
  }
  if (kept < kLineSize) reader.line[kept] = '\0';
  return n;
}

// The tag is taken from within the line only: past the end of a short line,
// `line` still holds what an earlier, longer line left there.
void RouteLine(ReaderState& reader, OutputChannels::OutputPipe* smtpPipe,
               OutputChannels::OutputPipe* popPipe) {
  OutputChannels::NoteInputHeld(reader.buffered);
  reader.tag[0] = '\0';
  reader.tag[1] = '\0';
  if (LineLength(reader.line) >= kTaggedLength) {
    reader.tag[0] = reader.line[kTagPosition];
    reader.tag[1] = reader.line[kTagPosition + 1];
  }
  if (reader.tag[1] == ' ' && reader.tag[0] == 'S') {
    OutputChannels::QueueLine(smtpPipe, reader.line);
  } else if (reader.tag[1] == ' ' && reader.tag[0] == 'P') {
    OutputChannels::QueueLine(popPipe, reader.line);
  } else {
    Console::Write(reader.line, kLineSize);
    consoleLines.store(consoleLines.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
}

}  // namespace InputReader
