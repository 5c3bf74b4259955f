#pragma once
#include <cstddef>

// DRAINLOG: reads one log pipe to its end and throws everything away,
// silently, so that the pipe's writer never stalls.
namespace Drain {

constexpr std::size_t kTextSize = 256;  // argText and pipePath

// Fills pipePath with "\PIPE\" and the first word of the argument text (the
// word alone when it begins with "\PIPE\" in any case), or
// "\PIPE\KorvelTransLog" when there is none. False when the word is too long
// for pipePath, which then holds as much of it as fits.
bool BuildPipePath(char (&pipePath)[kTextSize]);

// Waits for the pipe, reads it until its writer closes it, closes it. Writes
// nothing on standard output. A pipe that cannot be opened for a reason other
// than "busy" is reported in one line on standard error, and the result is
// then true, so that the exit status tells a script so.
bool RunDrain();

}  // namespace Drain
