#pragma once
#include "splitlog/output_channels.h"

// splitlog's account of its output pipes, one line on standard error (here
// broken in two):
//   splitlog: SMTP 1483 lines, 917 dropped (0 no reader, 917 queue full,
//   0 write failed), reader (alice, pid 4410); POP 1012 lines, 0 dropped
// - A pipe that dropped lines shows all three causes; one that dropped none,
//   no parentheses; one never created, 0 lines.
// - A loss to a reader names the last reader that lost lines there, and how
//   many others did before it: "(alice, pid 4410), +2 earlier".
// - To the journal the line is a warning when it counts a loss (queue full,
//   write failed), info otherwise.
// - With several readers a pipe's dropped lines are those no reader was
//   given, and brackets tell what each instance's readers lost, numbered in
//   the order the instances first took a reader:
//   SMTP 1483 lines, 0 dropped [reader 1: 0 lost, reader 2 (alice, pid
//   4410): 917 lost (917 queue full, 0 write failed)]
namespace DropCounts {

// The pipes are those of OutputChannels::outputPipes, in their order; one
// not open counts nothing.
//
// From now on SIGUSR1 writes the line at once, dropped lines or not.
void Initialize();
// After PassOnLinesAtEnd, with what the instances still hold as dropped: the
// line, when a line was lost while a reader was connected (queue full or
// write failed); nothing when lines only found no reader.
void WriteAtEnd();

}  // namespace DropCounts
