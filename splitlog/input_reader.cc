#include "splitlog/input_reader.h"

#include <cstring>

#include "platform/console.h"
#include "support/termination.h"
#include "support/word_ops.h"

namespace InputReader {

namespace {

// A line needs at least this many characters to carry a tag.
constexpr std::uint32_t kTaggedLength = 22;
constexpr std::uint32_t kTagPosition = 20;  // the 21st character, counted from 0
constexpr std::uint32_t kLineEndLength = 2;
// A line that gets its CR LF from the reader (a piece of a long line still
// without its end, a tail, an over-long line) keeps at most this many of its
// characters, so that it fits the line with the CR LF after them.
constexpr std::uint32_t kPieceLength = kLineSize - kLineEndLength;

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

}  // namespace

std::uint32_t LineLength(const char* line) {
  std::uint32_t length = 0;
  while (length < kLineSize && line[length] != '\0') ++length;
  return length;
}

void ReadInput(HFILE input, OutputChannels::OutputChannel* smtpChannel,
               OutputChannels::OutputChannel* popChannel) {
  ReaderState reader{};
  reader.input = input;
  FirstRead(reader);
  for (;;) {
    std::uint32_t n = NextLine(reader);
    if (n > 0) RouteLine(reader, smtpChannel, popChannel);
    if (n == 0) return;
    if (terminationRequested) return;
  }
}

void FirstRead(ReaderState& reader) {
  std::uint32_t received = 0;
  if (DosRead(reader.input, reader.inputBuffer, kInputBufferSize, &received) != NO_ERROR)
    received = 0;
  reader.buffered = received;
  if (reader.buffered < kInputBufferSize) reader.inputBuffer[reader.buffered] = '\0';
}

// A NUL in the input is held and counted like any other character; since a
// line is passed on as a NUL-terminated text, what follows a NUL within its
// line is not passed on.
std::uint32_t NextLine(ReaderState& reader) {
  bool complete = false;
  std::uint32_t n = 0;

  for (;;) {
    std::uint32_t p = 0;
    if (reader.buffered >= kLineEndLength && FindLineEnd(reader, p)) {
      complete = true;
      n = p + kLineEndLength;
      break;
    }
    if (reader.buffered >= kLineSize) break;
    std::uint32_t received = 0;
    if (DosRead(reader.input, FreeRoom(reader), kInputBufferSize - reader.buffered, &received) !=
        NO_ERROR)
      break;
    reader.buffered += received;
    if (reader.buffered < kInputBufferSize) reader.inputBuffer[reader.buffered] = '\0';
    if (received == 0) break;
  }

  // Without a line end of its own the held text goes out as far as it fits,
  // however little of it there is; only an empty buffer ends the input.
  if (!complete) n = reader.buffered < kPieceLength ? reader.buffered : kPieceLength;
  if (n == 0) return 0;

  // An over-long line keeps its start and is given a line end, like a piece,
  // so that it does not run into the next line; the rest of it is dropped.
  bool endAdded = !complete || n > kLineSize;
  std::uint32_t kept = endAdded ? (n < kPieceLength ? n : kPieceLength) : n;
  std::memcpy(reader.line, reader.inputBuffer, kept);

  std::memmove(reader.inputBuffer, reader.inputBuffer + n, reader.buffered - n);
  reader.buffered -= n;
  reader.inputBuffer[reader.buffered] = '\0';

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
void RouteLine(ReaderState& reader, OutputChannels::OutputChannel* smtpChannel,
               OutputChannels::OutputChannel* popChannel) {
  OutputChannels::NoteInputHeld(reader.buffered);
  reader.tag[0] = '\0';
  reader.tag[1] = '\0';
  if (LineLength(reader.line) >= kTaggedLength) {
    reader.tag[0] = reader.line[kTagPosition];
    reader.tag[1] = reader.line[kTagPosition + 1];
  }
  if (reader.tag[1] == ' ' && reader.tag[0] == 'S') {
    OutputChannels::QueueLine(smtpChannel, reader.line);
  } else if (reader.tag[1] == ' ' && reader.tag[0] == 'P') {
    OutputChannels::QueueLine(popChannel, reader.line);
  } else {
    Console::Write(reader.line, kLineSize);
  }
}

}  // namespace InputReader
