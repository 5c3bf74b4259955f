#pragma once
#include "platform/pipes.h"

// The input pipe of splitlog and viewlog: how they wait for it to be there,
// and the lines with which they end. What they say on a failed open is their
// own.
namespace InputPipe {
// Opens `pipePath` for reading. While the pipe is not there yet or another
// reader holds it, tries again after a pause, and says "Waiting for input
// pipe to be available" on every 16th such try; a break stops the tries.
// The last try's code: 0 and an open `pipe`, a code to be tried again only
// after a break, any other code at once.
APIRET Open(const char* pipePath, HFILE& pipe);
// Whether a code from Open is a failure in its own right: neither an open
// pipe nor a wait that a break cut short.
bool IsFailure(APIRET result);
// The line after the input: "*** PROGRAM TERMINATED FROM KEYBOARD ***" after
// a break, "*** END OF DATA FROM PIPE ***" when the writer closed its end.
void WriteEndOfInput();
// The last line of every run, whichever way it went: "Finished.".
void WriteFinished();
}  // namespace InputPipe
