#pragma once
#include <cstdint>

#include "platform/pipes.h"

// The input pipe of splitlog and viewlog: the wait for it and the lines with
// which they end. What they say on a failed open is their own.
namespace InputPipe {
// A program that waits for its input pipe says so now and then, not on
// every try.
constexpr std::uint32_t kTriesPerNotice = 16;

// Opens `pipePath` for reading. While the pipe is missing or busy it tries
// again after a pause, saying "Waiting for input pipe to be available" every
// kTriesPerNotice tries (unless SetQuiet), until a break. Gives 0 and an open `pipe`, a
// missing or busy code after a break, or any other code at once.
APIRET Open(const char* pipePath, HFILE& pipe);
// Open within a wait that began earlier: `tries` counts the failed tries
// since the last notice, these and the earlier ones.
APIRET Open(const char* pipePath, HFILE& pipe, std::uint32_t& tries);
// One more failed try of a wait, for a pipe that opened but brought nothing:
// the notice when it is the kTriesPerNotice-th, then the pause.
void FailedTry(std::uint32_t& tries);
// From now on the waits leave out their notices (viewlog --quiet), so that a
// kept stream holds only what tells of the data. Off until set.
void SetQuiet(bool leaveOut);
// A code from Open that is neither an open pipe nor a wait a break cut short.
bool IsFailure(APIRET result);
// The line after the input: "*** END OF DATA FROM PIPE ***" when the writer
// closed its end; after a break "*** PROGRAM TERMINATED FROM KEYBOARD ***",
// or "*** PROGRAM TERMINATED BY SIGNAL ***" when SIGTERM or SIGHUP came first.
void WriteEndOfInput();
// The last line of every run, whichever way it went: "Finished.".
void WriteFinished();
}  // namespace InputPipe
