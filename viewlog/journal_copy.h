#pragma once
#include <cstddef>

#include "platform/console.h"

// viewlog's copy of a pipe when its standard output is the journal's
// stream: each line goes out with its priority, a warning for splitlog's
// marker ("*** 917 LINES LOST HERE ***" and its line end), info for every
// other line. The start of a line that may yet be the marker is held until
// it is whole or is something else, so that a line arriving in pieces gets
// one priority; ordinary lines go out as they come, many in one write.
namespace JournalCopy {

// The longest marker with its CR LF, a count of 10 digits.
constexpr std::size_t kMarkerLimit = 36;

struct Copy {
  bool inLine = false;  // the line begun has gone out with its priority
  char held[kMarkerLimit];
  std::size_t heldCount = 0;
};

// A console write: the bytes, and the priority of a line they begin.
using WriteProc = void (*)(const char* bytes, std::size_t count, Console::Priority priority);

// Passes `count` bytes of the pipe on through `write`.
void Pass(Copy& copy, const char* bytes, std::size_t count, WriteProc write);
// The pipe has ended: what is held goes out as the start of an ordinary
// line, and the copy begins again at a line start, where the closing line
// that follows leaves the console. (Where no closing line follows, after a
// connection that brought no line end, the console goes on with the open
// line, and the next bytes take its priority whatever they are.)
void Finish(Copy& copy, WriteProc write);

}  // namespace JournalCopy
