#pragma once
#include <atomic>
#include <cstdint>

#include "platform/fixed_text.h"
#include "support/locks.h"

// The last lines routed to an output pipe (splitlog --backlog N), kept for a
// reader that asks for them on connecting, and the request it asks with.
//
// A pipe's lines are numbered from 1 in the order routed: line s lives in
// entry (s - 1) modulo N until line s + N takes its place. The routing
// thread writes the ring and the writers of the pipe's instances read it,
// each under the ring's lock, for one line's copy at most: the routing
// thread never waits for a reader.
namespace Backlog {

constexpr std::uint32_t kMaxLines = 1000;

// A request is one line of at most this many bytes, its line end included,
// that the reader sends within kRequestWait of its connect.
constexpr std::uint32_t kRequestSize = 64;
constexpr std::uint32_t kRequestWait = 50;  // milliseconds

// What a line's ring entry holds: as a queue slot, up to a whole routed line
// (InputReader::kLineSize) and a terminator.
constexpr std::uint32_t kLineSize = 128;
struct Entry {
  std::uint32_t length;
  char text[kLineSize + 1];
};

struct Ring {
  Lock lock;  // guards the entries and the writing of count
  Entry* entries;
  std::uint32_t size;
  // Lines kept so far, the number of the last; any thread may read it.
  std::atomic<std::uint64_t> count;
};

// A ring of `lines` entries (1 to kMaxLines), allocated whole; the program
// cannot do without it, so none ends in the error stop.
Ring* OpenRing(std::uint32_t lines);
void CloseRing(Ring*& ring);
// Keeps `line` (`length` characters, at most kLineSize) as the next line:
// its number.
std::uint64_t Keep(Ring* ring, const char* line, std::uint32_t length);
std::uint64_t Count(const Ring* ring);
// Copies lines `from` to `to` into `out`, at most `most` of them, skipping
// those the ring no longer holds: `from` becomes the first it still holds;
// the count copied.
std::uint32_t Copy(Ring* ring, std::uint64_t& from, std::uint64_t to, Entry* out,
                   std::uint32_t most);

// This run of splitlog among all others: from the clock's nanoseconds at the
// start and the process id, in lower-case hex, at most 16 digits.
constexpr std::uint32_t kRunIdSize = 17;  // its NUL included
const char* RunId();

// "BACKLOG n" or "BACKLOG ALL", either with " AFTER id:seq", ended by LF or
// CR LF, in at most kRequestSize bytes; n from 0 to kMaxLines.
struct Request {
  bool all;
  std::uint32_t lines;
  bool after;
  char run[kRunIdSize];
  std::uint64_t seq;
};
// False for anything else, which is ignored as if nothing were asked.
bool ReadRequest(const char* text, std::uint32_t length, Request& request);
// The first of the lines up to `place` that `request` asks for (place + 1
// when none): the last n, or all the ring holds, or those after its AFTER
// line when that is of this run.
std::uint64_t FirstAsked(const Request& request, std::uint64_t place);

// Formats into `text`, which is empty, "*** LIVE FROM HERE (RUN id, LINE
// seq) ***" and CR LF, after a CR LF of its own when the line before it went
// out without a line end (`open`).
constexpr std::uint32_t kLiveLineSize = 80;
using LiveLine = FixedText<kLiveLineSize>;
void FormatLiveLine(LiveLine& text, std::uint64_t seq, bool open);

}  // namespace Backlog
