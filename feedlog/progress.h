#pragma once
#include <cstdint>

// feedlog's progress line on standard error, shown only when that is a
// terminal, so that a log or a pipe never gets it:
//
//   feedlog: 0 lines fed, waiting for a reader
//   feedlog: 1200 lines fed, 20.0 lines a second, 0:42 left
//   feedlog: 2040 lines fed in 1:42, 20.0 lines a second
//
// - The time left is shown only for a regular file, from its size and how
//   far into it the lines fed reach.
// - The line is rewritten in place with a CR and blanks, no escape sequence,
//   at most four times a second; the last form ends it with a LF.
// - The rate counts from the first line fed.
namespace Progress {

// Whether the line is shown; takes standard input's size and offset.
bool Start();
void Waiting();    // for a reader
void Connected();  // to one, while no line is fed yet
// `lines` line ends passed on, in `bytes` bytes of input.
void Fed(std::uint64_t lines, std::uint64_t bytes);
void Finish();
// Ends a line that is shown, from a break handler: async-signal-safe.
void EndOnBreak();

// SIGUSR1's answer, on standard error whether or not it is a terminal, a
// line of its own: "feedlog: 1200 lines fed, 3 readers served", the line
// ends passed on so far and the readers that have connected, the one
// connected now among them. Async-signal-safe.
void WriteStatus();

}  // namespace Progress
