#pragma once
#include <regex.h>

#include <cstddef>

// viewlog's filter of the pipe's lines (--grep) and its highlight of what
// matches (--highlight). Each line is judged whole, as soon as its LF comes,
// on its text without the line end; a line that the end of the data leaves
// open is judged then. A line longer than kLineLimit is judged on its first
// kLineLimit characters, which go out (or not) at once, and the rest of it
// follows them as it comes, without highlight.
//
// splitlog's markers, the lines that begin "*** " and end " ***" before
// their line end, pass every filter and are highlighted whole: no log line
// is one, for each begins with its date.
namespace LineFilter {

constexpr std::size_t kLineLimit = 1024;

// What is done with the rest of a line longer than kLineLimit.
enum class Rest { kNone, kPass, kDrop };

struct Filter {
  const regex_t* grep = nullptr;       // the lines that pass; all when nullptr
  const regex_t* highlight = nullptr;  // what is shown in reverse video; none when nullptr
  char line[kLineLimit + 1];           // and a NUL
  std::size_t count = 0;
  Rest rest = Rest::kNone;
};

// A write of the console: the bytes, and whether they go in reverse video.
using WriteProc = void (*)(const char* bytes, std::size_t count, bool reverse);

// Passes `count` bytes of the pipe on through `write`.
void Pass(Filter& filter, const char* bytes, std::size_t count, WriteProc write);
// The pipe has ended: a line it left open is judged, and the filter begins
// again at a line start.
void Finish(Filter& filter, WriteProc write);

// Whether `text`, a line without its line end, is a splitlog marker.
bool IsMarker(const char* text, std::size_t length);

// Where the piece of `bytes` that starts at `at` ends: just after its LF
// (`ended` set), or at `count` when no LF comes before it.
std::size_t PieceEnd(const char* bytes, std::size_t at, std::size_t count, bool& ended);

// Compiles `expression` as an extended regular expression into `regex`; on
// failure false, and the reason in `error`.
constexpr std::size_t kErrorSize = 256;
bool Compile(regex_t& regex, const char* expression, char (&error)[kErrorSize]);

}  // namespace LineFilter
