/*
 * Follows a pipe's bytes in pieces of any size and keeps count of the last routed line, so that a
 * later connection can ask for what came after it. Scan cuts the pieces at line ends, Take gathers
 * a line's length and its two ends, and EndLine decides whether the line sets the count, raises it
 * or leaves it. Begin must come before the first Scan of each connection; Request then turns the
 * place into text.
 */
#include "viewlog/catch_up.h"

#include <cstdio>
#include <cstring>

#include "viewlog/line_filter.h"

namespace CatchUp {
namespace {

constexpr char kLiveStart[] = "*** LIVE FROM HERE (RUN ";
constexpr char kLiveMiddle[] = ", LINE ";
constexpr char kLiveEnd[] = ") ***\r\n";
constexpr std::size_t kSeqDigits = 20;

// The length of a run of the characters that `accepts` takes, at most `most`.
std::size_t RunOf(const char* text, std::size_t length, std::size_t most, bool (*accepts)(char)) {
  std::size_t n = 0;
  while (n < length && n < most && accepts(text[n])) ++n;
  return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsRunCharacter(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Whether the line of `length` bytes, its CR LF included, is the live-stream
// line; if so its run and seq go into `place`.
bool TakeLive(Place& place, const char* line, std::size_t length) {
  std::size_t at = sizeof kLiveStart - 1;
  if (length < at || std::memcmp(line, kLiveStart, at) != 0) return false;
  std::size_t runLength = RunOf(line + at, length - at, kRunSize, IsRunCharacter);
  if (runLength == 0) return false;
  const char* run = line + at;
  at += runLength;
  std::size_t middle = sizeof kLiveMiddle - 1;
  if (length - at < middle || std::memcmp(line + at, kLiveMiddle, middle) != 0) return false;
  at += middle;
  std::size_t digits = RunOf(line + at, length - at, kSeqDigits, IsDigit);
  if (digits == 0) return false;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    std::uint64_t digit = static_cast<std::uint64_t>(line[at + i] - '0');
    // Tests before multiplying, so seq can't wrap. With 1844674407370955161 read so far, a last
    // digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to ...160 and the line is
    // refused.
    if (seq > (UINT64_MAX - digit) / 10) return false;
    seq = seq * 10 + digit;
  }
  at += digits;
  std::size_t end = sizeof kLiveEnd - 1;
  if (length - at != end || std::memcmp(line + at, kLiveEnd, end) != 0) return false;
  // The place is written only once the whole line has matched, so a near miss leaves the old run
  // and seq intact.
  std::memcpy(place.run, run, runLength);
  place.run[runLength] = '\0';
  place.seq = seq;
  place.known = true;
  return true;
}

// Whether the line just ended is one of splitlog's markers. A line too long
// to be kept whole is judged on its first and last four characters.
bool EndedMarker(const Place& place) {
  if (place.length <= kLiveLimit) {
    std::size_t text = place.length - 1;
    if (text > 0 && place.start[text - 1] == '\r') --text;
    return LineFilter::IsMarker(place.start, text);
  }
  // With CR LF the text in the tail is its first four bytes; with a bare LF it is five, and the
  // last four of those are taken.
  std::size_t text = kTailSize - 1;
  if (place.tail[text - 1] == '\r') --text;
  char ends[8];
  std::memcpy(ends, place.start, 4);
  std::memcpy(ends + 4, place.tail + text - 4, 4);
  return LineFilter::IsMarker(ends, sizeof ends);
}

// Adds `count` bytes to the line being read.
void Take(Place& place, const char* bytes, std::size_t count) {
  if (place.length < kLiveLimit) {
    std::size_t room = kLiveLimit - place.length;
    std::memcpy(place.start + place.length, bytes, count < room ? count : room);
  }
  if (count >= kTailSize) {
    std::memcpy(place.tail, bytes + count - kTailSize, kTailSize);
  } else {
    // Keeps the newest six bytes across small pieces: when two arrive, the last four move to the
    // front and the two follow.
    std::memmove(place.tail, place.tail + count, kTailSize - count);
    std::memcpy(place.tail + kTailSize - count, bytes, count);
  }
  place.length += count;
}

void EndLine(Place& place) {
  bool live = place.length <= kLiveLimit && TakeLive(place, place.start, place.length);
  if (live) {
    place.counting = true;
  } else if (place.counting && !EndedMarker(place)) {
    ++place.seq;
  }
  place.length = 0;
}

}  // namespace

void Begin(Place& place) {
  place.counting = false;
  place.length = 0;
}

void Scan(Place& place, const char* bytes, std::size_t count) {
  std::size_t at = 0;
  while (at < count) {
    bool ended = false;
    std::size_t end = LineFilter::PieceEnd(bytes, at, count, ended);
    // The line end must be taken in before EndLine, which counts it in the length and matches it.
    Take(place, bytes + at, end - at);
    if (ended) EndLine(place);
    at = end;
  }
}

std::size_t Request(const Place& place, int lines, bool catchUp, char (&out)[kRequestSize]) {
  int length = 0;
  // A known place wins over `lines`, which is then ignored.
  if (catchUp && place.known) {
    length = std::snprintf(out, sizeof out, "BACKLOG ALL AFTER %s:%llu\n", place.run,
                           static_cast<unsigned long long>(place.seq));
  } else if (lines >= 0 || catchUp) {
    length = std::snprintf(out, sizeof out, "BACKLOG %d\n", lines >= 0 ? lines : 0);
  }
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

}  // namespace CatchUp
