#include "viewlog/line_filter.h"

#include <cstring>

namespace LineFilter {
namespace {

constexpr char kMarkerStart[] = "*** ";
constexpr char kMarkerEnd[] = " ***";
constexpr std::size_t kMarkLength = sizeof kMarkerStart - 1;

// The length of `text` without its line end, LF or CR LF.
std::size_t TextLength(const char* text, std::size_t length) {
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length > 0 && text[length - 1] == '\r') --length;
  return length;
}

// Matches `regex` in text[from, length), with REG_NOTBOL when `from` is no
// line start. A NUL in the line is a character like any other; one ends
// `text` all the same, for a checker of regexec that looks for it.
bool Find(const regex_t& regex, const char* text, std::size_t from, std::size_t length,
          regmatch_t& match) {
  match.rm_so = 0;
  match.rm_eo = static_cast<regoff_t>(length - from);
  int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
  return regexec(&regex, text + from, 1, &match, flags) == 0;
}

// Writes text[0, length) with what `highlight` matches in reverse video. An
// empty match shows nothing and the search goes on one character further.
void WriteHighlighted(const regex_t& highlight, const char* text, std::size_t length,
                      WriteProc write) {
  std::size_t at = 0;  // written up to here
  std::size_t from = 0;
  regmatch_t match;
  while (from < length && Find(highlight, text, from, length, match)) {
    std::size_t start = from + static_cast<std::size_t>(match.rm_so);
    std::size_t end = from + static_cast<std::size_t>(match.rm_eo);
    if (end == start) {
      from = start + 1;
      continue;
    }
    if (start > at) write(text + at, start - at, false);
    write(text + start, end - start, true);
    at = from = end;
  }
  if (length > at) write(text + at, length - at, false);
}

// Judges the line of `count` bytes in `line`, its line end included when it
// has one, and writes it when it passes; whether it passed.
bool Judge(const Filter& filter, const char* line, std::size_t count, WriteProc write) {
  std::size_t length = TextLength(line, count);
  bool marker = IsMarker(line, length);
  regmatch_t match;
  if (!marker && filter.grep != nullptr && !Find(*filter.grep, line, 0, length, match))
    return false;
  if (filter.highlight == nullptr) {
    write(line, count, false);
  } else {
    if (marker) {
      write(line, length, true);
    } else {
      WriteHighlighted(*filter.highlight, line, length, write);
    }
    if (count > length) write(line + length, count - length, false);
  }
  return true;
}

}  // namespace

bool IsMarker(const char* text, std::size_t length) {
  return length >= 2 * kMarkLength && std::memcmp(text, kMarkerStart, kMarkLength) == 0 &&
         std::memcmp(text + length - kMarkLength, kMarkerEnd, kMarkLength) == 0;
}

std::size_t PieceEnd(const char* bytes, std::size_t at, std::size_t count, bool& ended) {
  const void* found = std::memchr(bytes + at, '\n', count - at);
  ended = found != nullptr;
  return ended ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes) + 1 : count;
}

void Pass(Filter& filter, const char* bytes, std::size_t count, WriteProc write) {
  std::size_t at = 0;
  while (at < count) {
    bool ended = false;
    std::size_t end = PieceEnd(bytes, at, count, ended);
    if (filter.rest != Rest::kNone) {
      // The rest of a long line goes as it comes.
      if (filter.rest == Rest::kPass) write(bytes + at, end - at, false);
      if (ended) filter.rest = Rest::kNone;
      at = end;
      continue;
    }
    std::size_t take = end - at;
    if (take > kLineLimit - filter.count) take = kLineLimit - filter.count;
    std::memcpy(filter.line + filter.count, bytes + at, take);
    filter.count += take;
    at += take;
    bool whole = filter.line[filter.count - 1] == '\n';
    if (!whole && filter.count < kLineLimit) continue;
    filter.line[filter.count] = '\0';
    bool passed = Judge(filter, filter.line, filter.count, write);
    filter.count = 0;
    if (!whole) filter.rest = passed ? Rest::kPass : Rest::kDrop;
  }
}

void Finish(Filter& filter, WriteProc write) {
  filter.line[filter.count] = '\0';
  if (filter.count > 0) Judge(filter, filter.line, filter.count, write);
  filter.count = 0;
  filter.rest = Rest::kNone;
}

bool Compile(regex_t& regex, const char* expression, char (&error)[kErrorSize]) {
  int result = regcomp(&regex, expression, REG_EXTENDED);
  if (result == 0) return true;
  regerror(result, &regex, error, kErrorSize);
  return false;
}

}  // namespace LineFilter
