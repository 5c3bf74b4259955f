#pragma once
#include <cstdint>

#include "platform/pipes.h"
#include "splitlog/output_channels.h"

// splitlog's reading phase: the transaction log is read as a byte stream, cut
// into lines at each CR LF, and every line goes to the SMTP channel, the POP
// channel or standard output by its tag, the 21st and 22nd characters.

namespace InputReader {

constexpr std::uint32_t kInputBufferSize = 4096;
// The longest line, its line end included: what the reader cuts and what an
// output channel's slot keeps.
constexpr std::uint32_t kLineSize = 128;

// CR LF, the pattern that ends a line. Two characters, no terminator.
constexpr char kLineEnd[2] = {'\r', '\n'};

// The characters of `line` before its NUL, at most 128.
std::uint32_t LineLength(const char* line);

// The state of one call of ReadInput, shared with NextLine.
struct ReaderState {
  HFILE input;
  // Received text not yet taken as lines, from its first character on; a NUL
  // follows it whenever fewer than 4096 characters are held.
  char inputBuffer[kInputBufferSize];
  std::uint32_t buffered;
  // The line being routed, its line end included; a NUL follows it when it
  // is shorter than 128 characters.
  char line[kLineSize];
  char tag[2];
  // The line last given out was cut at a NUL before its line end had come:
  // the rest of it, up to and with its CR LF, is still to be passed over.
  bool dropping;
};

// Reads the input to its end, or until terminationRequested is seen after a
// line, and routes every line.
void ReadInput(HFILE input, OutputChannels::OutputChannel* smtpChannel,
               OutputChannels::OutputChannel* popChannel);

// The steps of ReadInput. FirstRead fills the empty buffer once. NextLine
// puts the next line into `line` and returns how many characters it took from
// the buffer for it, or 0 at the end of the input; the rest of an earlier
// line that it passes over first is not counted. RouteLine sends `line` on.
void FirstRead(ReaderState& reader);
std::uint32_t NextLine(ReaderState& reader);
void RouteLine(ReaderState& reader, OutputChannels::OutputChannel* smtpChannel,
               OutputChannels::OutputChannel* popChannel);

}  // namespace InputReader
