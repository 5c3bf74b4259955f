#include "viewlog/journal_copy.h"

#include <cstring>

namespace JournalCopy {
namespace {

// splitlog's marker: '#' stands for its count, '?' makes the next character
// one that may be missing ("LINE" for one line, an LF without its CR).
constexpr char kMarkerForm[] = "*** # LINE?S LOST HERE ***?\r\n";
constexpr std::size_t kCountDigits = 10;
static_assert(sizeof kMarkerForm - 4 + kCountDigits == kMarkerLimit,
              "what is held fits the longest marker");

enum class Match { kPart, kWhole, kNone };

// How far the line that begins `text` goes along the marker; with kWhole,
// `length` is the marker's, line end included.
Match MatchMarker(const char* text, std::size_t count, std::size_t& length) {
  std::size_t at = 0;
  for (const char* form = kMarkerForm; *form != '\0'; ++form) {
    if (*form == '#') {
      std::size_t digits = 0;
      while (at < count && digits < kCountDigits && text[at] >= '0' && text[at] <= '9') {
        ++at;
        ++digits;
      }
      if (at == count) return Match::kPart;
      if (digits == 0) return Match::kNone;
      continue;
    }
    bool mayBeMissing = *form == '?';
    if (mayBeMissing) ++form;
    if (at == count) return Match::kPart;
    if (text[at] == *form) {
      ++at;
    } else if (!mayBeMissing) {
      return Match::kNone;
    }
  }
  length = at;
  return Match::kWhole;
}

// Takes bytes into what is held until the held line start is the marker or
// something else; the count taken, or all of `count` while it may still be
// either.
std::size_t TakeHeld(Copy& copy, const char* bytes, std::size_t count, WriteProc write) {
  std::size_t taken = 0;
  while (taken < count) {
    copy.held[copy.heldCount++] = bytes[taken++];
    std::size_t length = 0;
    Match match = MatchMarker(copy.held, copy.heldCount, length);
    if (match == Match::kPart) continue;
    bool marker = match == Match::kWhole;
    write(copy.held, copy.heldCount,
          marker ? Console::Priority::kWarning : Console::Priority::kInfo);
    copy.inLine = !marker && copy.held[copy.heldCount - 1] != '\n';
    copy.heldCount = 0;
    break;
  }
  return taken;
}

}  // namespace

void Pass(Copy& copy, const char* bytes, std::size_t count, WriteProc write) {
  std::size_t at = 0;
  if (copy.heldCount > 0) {
    at = TakeHeld(copy, bytes, count, write);
    if (copy.heldCount > 0) return;
  }
  // [run, at) is ordinary text not yet written.
  std::size_t run = at;
  while (at < count) {
    if (!copy.inLine) {
      std::size_t length = 0;
      Match match = MatchMarker(bytes + at, count - at, length);
      if (match != Match::kNone) {
        if (at > run) write(bytes + run, at - run, Console::Priority::kInfo);
        if (match == Match::kPart) {
          TakeHeld(copy, bytes + at, count - at, write);
          return;
        }
        write(bytes + at, length, Console::Priority::kWarning);
        at += length;
        run = at;
        continue;
      }
      copy.inLine = true;
    }
    const void* end = std::memchr(bytes + at, '\n', count - at);
    if (end == nullptr) {
      at = count;
    } else {
      at = static_cast<std::size_t>(static_cast<const char*>(end) - bytes) + 1;
      copy.inLine = false;
    }
  }
  if (at > run) write(bytes + run, at - run, Console::Priority::kInfo);
}

void Finish(Copy& copy, WriteProc write) {
  if (copy.heldCount > 0) write(copy.held, copy.heldCount, Console::Priority::kInfo);
  copy = Copy{};
}

}  // namespace JournalCopy
