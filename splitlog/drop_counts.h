#pragma once
#include "splitlog/output_channels.h"

// splitlog's account of its output pipes: the lines routed to each and the
// lines it dropped, by cause, in one line on standard error, for example
//   splitlog: SMTP 1483 lines, 917 dropped (0 no reader, 917 queue full,
//   0 write failed); POP 1012 lines, 0 dropped
// (one line, here broken in two). A pipe with several readers counts as
// dropped the lines that no reader was given, and then in brackets tells
// what each of its instances' readers lost, as in
//   SMTP 1483 lines, 0 dropped [reader 1: 0 lost, reader 2: 917 lost
//   (917 queue full, 0 write failed)] A pipe that dropped lines shows all three
// causes, those at 0 too; one that dropped none shows no parentheses. A pipe
// that was never created shows 0 lines. Standard output never carries it.
namespace DropCounts {

enum Pipe { kSmtp, kPop };

// From now on SIGUSR1 writes the line at once, whether or not any line was
// dropped, as a request for the status is answered.
void Initialize();
// The counts of `pipe` are those of `channel` from now on.
void Watch(Pipe pipe, OutputChannels::OutputChannel* channel);
// At the end, after PassOnLinesAtEnd: the line, with what the channels still
// hold counted as dropped, when any line was lost while a reader was
// connected (queue full or write failed); otherwise nothing, however many
// lines found no reader.
void WriteAtEnd();

}  // namespace DropCounts
