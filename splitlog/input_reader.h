#pragma once
#include <cstdint>

#include "platform/pipes.h"
#include "splitlog/output_channels.h"

// splitlog's reading: the transaction log, a byte stream, cut into lines at
// each CR LF; each line goes by its tag (two characters, at kTagPosition) to
// the SMTP pipe, the POP pipe or standard output.

namespace InputReader {

// Where a line's tag starts, counted from 0, and the characters a line needs
// to carry one.
constexpr std::uint32_t kTagPosition = 20;
constexpr std::uint32_t kTaggedLength = kTagPosition + 2;

constexpr std::uint32_t kInputBufferSize = 4096;
// The longest line, its line end included; an output queue's slot keeps one.
constexpr std::uint32_t kLineSize = 128;

// CR LF, the pattern that ends a line. Two characters, no terminator.
constexpr char kLineEnd[2] = {'\r', '\n'};

// The characters of `line` before its NUL, at most 128.
std::uint32_t LineLength(const char* line);

// The lines RouteLine has written to standard output so far; any thread
// may ask.
std::uint64_t ConsoleLines();

// The state of one call of ReadInput, shared with NextLine.
struct ReaderState {
  HFILE input;
  // Text received and not yet cut; a NUL follows it when fewer than 4096.
  char inputBuffer[kInputBufferSize];
  std::uint32_t buffered;
  // The line being routed, with its line end; NUL-ended when shorter than 128.
  char line[kLineSize];
  char tag[2];
  // The last line was cut at a NUL before its CR LF came: the rest of it, to
  // and with its CR LF, is still to be passed over.
  bool dropping;
};

// Reads the input to its end, or after a break to the end of what the server
// had sent by then, and routes every line. False when it brought no line.
bool ReadInput(HFILE input, OutputChannels::OutputPipe* smtpPipe,
               OutputChannels::OutputPipe* popPipe);

// The steps of ReadInput. FirstRead fills the empty buffer once. NextLine
// puts the next line into `line` and returns the characters it took for it
// (not counting the rest of an earlier line passed over), 0 at the end of the
// input. RouteLine sends `line` on.
void FirstRead(ReaderState& reader);
std::uint32_t NextLine(ReaderState& reader);
void RouteLine(ReaderState& reader, OutputChannels::OutputPipe* smtpPipe,
               OutputChannels::OutputPipe* popPipe);

}  // namespace InputReader
