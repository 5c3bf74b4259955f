#pragma once
#include <cstdint>

#include "platform/pipes.h"
#include "splitlog/output_channel.h"

// splitlog's reading phase: the transaction log is read as a byte stream, cut
// into lines at each CR LF, and every line goes to the SMTP channel, the POP
// channel or standard output by its tag, the 21st and 22nd characters.

constexpr std::uint32_t kInputBufferSize = 4096;
constexpr std::uint32_t kLineSize = 128;

// CR LF, the pattern that ends a line; set once at start-up, before any
// reading. Two characters, no terminator.
extern char lineEnd[2];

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
};

// Reads the input to its end, or until terminationRequested is seen after a
// line, and routes every line.
void ReadInput(HFILE input, OutputChannel* smtpChannel, OutputChannel* popChannel);

// The steps of ReadInput. FirstRead fills the empty buffer once. NextLine
// puts the next line into `line` and returns how many characters it took from
// the buffer, or 0 at the end of the input. RouteLine sends `line` on.
void FirstRead(ReaderState& reader);
std::uint32_t NextLine(ReaderState& reader);
void RouteLine(ReaderState& reader, OutputChannel* smtpChannel, OutputChannel* popChannel);
