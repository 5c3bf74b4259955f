#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/pipes.h"
#include "platform/pipes_own.h"

// viewlog's place in splitlog's stream, and the request it sends on
// connecting (-n, --catch-up). splitlog answers a request with the earlier
// lines asked for and then its live-stream line, which must start a line:
//
//   *** LIVE FROM HERE (RUN <id>, LINE <seq>) ***   and CR LF
//
// <id> names splitlog's run (1 to 16 of [0-9a-f]) and <seq> is the pipe's
// last routed line sent before it. Each line end after it is one more routed
// line, but for splitlog's own marker lines (*** ... ***, as LineFilter
// tells them), so viewlog knows which line it got last and can ask the next
// run for what came after it. A pipe that ends inside a line leaves that
// line uncounted: the next run sends it again whole.
namespace CatchUp {

constexpr std::size_t kRunSize = 16;
// The longest live-stream line with its CR LF: a run of 16 and a seq of 20
// digits.
constexpr std::size_t kLiveLimit = 74;
// A line's last bytes that tell a marker of any length: " ***" and CR LF.
constexpr std::size_t kTailSize = 6;

struct Place {
  bool known = false;           // a live-stream line has told the run and line
  char run[kRunSize + 1] = {};  // NUL-ended
  std::uint64_t seq = 0;        // the last routed line got
  // Within one connection: counting begins at its live-stream line.
  bool counting = false;
  // The line being read: its length so far, its first bytes and its last.
  std::size_t length = 0;
  char start[kLiveLimit] = {};
  char tail[kTailSize] = {};
};

// A new connection: its data begins at a line start, and no line counts
// before its own live-stream line. The place known stays.
void Begin(Place& place);
// Follows `count` bytes of the pipe.
void Scan(Place& place, const char* bytes, std::size_t count);

// The request for a connect, LF-ended, in `out`; its length, 0 for none.
// `lines` is -n's count, or -1 without it. With `catchUp` and a known
// place it asks for all after the line got last, else for `lines` earlier
// lines (0 with --catch-up alone, for the live-stream line).
constexpr std::size_t kRequestSize = kPipeRequestLimit;
std::size_t Request(const Place& place, int lines, bool catchUp, char (&out)[kRequestSize]);

}  // namespace CatchUp
