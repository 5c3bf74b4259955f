#pragma once
#include <cstddef>

// DRAINLOG: reads one log pipe to its end and throws everything away,
// silently, so that the pipe's writer never stalls.
namespace Drain {

constexpr std::size_t kTextSize = 256;  // argText and pipePath

// Fills pipePath with "\PIPE\" and the first word of the argument text (the
// word alone when it begins with "\PIPE\" in any case), or
// "\PIPE\KorvelTransLog" when there is none. False when the word is too long
// for pipePath.
bool BuildPipePath(char (&pipePath)[kTextSize]);

// Waits for the pipe, reads it until its writer closes it, closes it.
void RunDrain();

}  // namespace Drain
