/*
 * Makes random log lines and records, as each is made, what it should give on its pipe and on the
 * console. Next and Make both end in Account, which files the line in the model in the order made.
 * CheckPipe and CheckConsole later walk the received bytes from front to back against that record.
 * Lines must therefore be fed in the order they were made, or the checks report faults.
 */
#include "tests/soak_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "tests/console_text.h"

namespace Soak {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kWaiting;
using ConsoleText::OnConsole;

namespace {

// The console text of the segments of a line that splitlog can give out: its
// characters from 0, 126, 252... on, up to 126 at a time, each with CR LF.
std::vector<std::string> Segments(const std::string& content) {
  // The test for at == 0 gives an empty line its one segment, a bare CR LF. 126 characters give
  // one segment, 127 give two, of 126 and 1.
  std::vector<std::string> segments;
  for (std::size_t at = 0; at == 0 || at < content.size(); at += kPiece)
    segments.push_back(OnConsole(content.substr(at, kPiece) + "\r\n"));
  return segments;
}

// The caller must make sure that `count` bytes are there from `at` on.
bool IsDigits(const std::string& bytes, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count; ++i)
    if (bytes[i] < '0' || bytes[i] > '9') return false;
  return true;
}

}  // namespace

int Log::Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

// Gives two characters, which land at places 20 and 21 of the line. The untagged pairs are near
// misses: none is a capital S or P followed by a space, which is what Account looks for.
std::string Log::Tag(Route route) {
  static const char* const kUntagged[] = {"S\t", "P\t", "s ", "p ", "X ", "SP", "  ", "S_", "Px"};
  if (route == kSmtp) return "S ";
  if (route == kPop) return "P ";
  return kUntagged[Between(0, std::size(kUntagged) - 1)];
}

// Printable characters with now and then a tab, a lone CR or a lone LF,
// but never a CR followed by an LF.
std::string Log::Body(std::size_t length, std::size_t from, bool overLongLine, char before) {
  std::string body;
  for (std::size_t i = 0; i < length; ++i) {
    int kind = Between(0, 99);
    char c = kind < 2   ? '\r'
             : kind < 4 ? '\n'
             : kind < 5 ? '\t'
                        : static_cast<char>(Between(32, 126));
    // For the first character, the one before it is the end of the text that the body is joined
    // to, so the join cannot form a CR LF either.
    char previous = i > 0 ? body.back() : before;
    if (previous == '\r' && c == '\n') c = 'x';
    // `from` is where the body starts in its line. After a head and tag of 22 characters, the
    // character at i = 104 is the first at place 126 and the first to be changed.
    if (overLongLine && from + i >= kPiece && (c == ' ' || (c >= '0' && c <= '9'))) c = '_';
    body += c;
  }
  return body;
}

// The serial number and a time of day: 20 characters.
std::string Log::Head(std::size_t serial) {
  // 8 digits, a space and 11 characters of time make 20, as long as the serial number fits in 8
  // digits.
  char head[32];
  std::snprintf(head, sizeof head, "%08zu %02d:%02d:%02d.%02d", serial, Between(0, 23),
                Between(0, 59), Between(0, 59), Between(0, 99));
  return head;
}

// The next line with its CR LF. With no route given, one is drawn.
std::string Log::Next(bool steady, std::optional<Route> forced) {
  int shape = Between(0, 99);
  if (!forced && shape < 5) {
    // Cut to at most 20 characters, the line ends before the tag's place; it can even be empty.
    std::size_t serial = made++;
    return Account(serial, Head(serial).substr(0, Between(0, 20)), steady);  // no room for a tag
  }
  int draw = Between(0, 99);
  Route route = forced ? *forced : draw < 40 ? kSmtp : draw < 75 ? kPop : kConsole;
  int lengthDraw = Between(0, 99);
  // The range from 121 to 130 is drawn on its own to get many lines close to the limit: 126
  // characters and CR LF make 128 and still go whole, 127 are too long.
  std::size_t length = lengthDraw < 60   ? Between(22, 120)
                       : lengthDraw < 75 ? Between(121, 130)
                       : lengthDraw < 88 ? Between(131, 700)
                                         : Between(22, 126);
  return Make(route, length, steady);
}

// A line for `route` of `length` characters before its CR LF (22 at least).
std::string Log::Make(Route route, std::size_t length, bool steady) {
  // The head and tag take 22 characters, so a length of 22 leaves an empty body; a smaller one
  // would wrap the unsigned subtraction below.
  std::size_t serial = made++;
  std::string content = Head(serial);
  content += Tag(route);
  content +=
      Body(length - content.size(), content.size(), length + 2 > kLongestLine, content.back());
  return Account(serial, content, steady);
}

std::string Log::Account(std::size_t serial, const std::string& content, bool steady) {
  std::string line = content + "\r\n";
  // The size is tested first, so that places 20 and 21 exist when they are read.
  bool tagged =
      content.size() >= 22 && content[21] == ' ' && (content[20] == 'S' || content[20] == 'P');
  bool overLongLine = line.size() > kLongestLine;
  overLong += overLongLine;
  // A tagged line that is too long is filed twice: its start for the pipe, and its content here
  // for the segments that may follow on the console.
  if (!tagged || overLongLine) console.push_back(ConsoleEntry{content, tagged});
  if (!tagged) {
    ++routed[2];
    return line;
  }
  int pipe = content[20] == 'S' ? kSmtp : kPop;
  ++routed[pipe];
  // Taken before the push, the size is the index that the new item gets.
  itemOf[pipe][serial] = items[pipe].size();
  items[pipe].push_back(Item{overLongLine ? content.substr(0, kPiece) + "\r\n" : line, steady});
  return line;
}

// Finds each line by the serial number at its start and compares it with the recorded item. A
// fault ends its session, as the start of the next line is then unknown, and the check stops at
// five faults.
PipeCheck CheckPipe(const Log& log, int pipe, const std::vector<std::string>& sessions) {
  PipeCheck check;
  const std::vector<Item>& items = log.items[pipe];
  check.got.assign(items.size(), false);
  long last = -1;  // over all sessions: a later reader gets only later lines
  for (std::size_t s = 0; s < sessions.size() && check.faults.size() < 5; ++s) {
    const std::string& bytes = sessions[s];
    std::size_t at = 0;
    while (at < bytes.size() && check.faults.size() < 5) {
      std::string where = "session " + std::to_string(s) + " byte " + std::to_string(at);
      std::size_t left = bytes.size() - at;
      // Without the space after it, a serial number may itself be cut short, so these bytes are
      // only tested for being digits and are not looked up.
      if (left <= kSerialLength) {
        if (!IsDigits(bytes, at, left))
          check.faults.push_back(where + ": foreign bytes at the end");
        ++check.cut;
        break;
      }
      if (!IsDigits(bytes, at, kSerialLength) || bytes[at + kSerialLength] != ' ') {
        check.faults.push_back(
            where + ": no line starts here: " + testing::PrintToString(bytes.substr(at, 40)));
        break;
      }
      std::size_t serial = std::stoul(bytes.substr(at, kSerialLength));
      auto found = log.itemOf[pipe].find(serial);
      if (found == log.itemOf[pipe].end()) {
        check.faults.push_back(where + ": line " + std::to_string(serial) + " is not this pipe's");
        break;
      }
      long index = static_cast<long>(found->second);
      // Gaps are allowed, since lines can be dropped, but a line that comes twice fails here as
      // well as one that comes too early.
      if (index <= last) {
        check.faults.push_back(where + ": line " + std::to_string(serial) + " out of order");
        break;
      }
      last = index;
      const Item& item = items[found->second];
      std::size_t length = item.text.size();
      std::size_t compared = std::min(length, left);
      if (bytes.compare(at, compared, item.text, 0, compared) != 0) {
        check.faults.push_back(where + ": line " + std::to_string(serial) + " is not intact: " +
                               testing::PrintToString(bytes.substr(at, compared)) + " for " +
                               testing::PrintToString(item.text));
        break;
      }
      // All the bytes that came did match. `last` has already moved to this line, so a later
      // session may not bring it again.
      if (compared < length) {
        ++check.cut;  // the reader left in the middle of it
        break;
      }
      check.got[found->second] = true;
      ++check.delivered;
      at += length;
    }
  }
  return check;
}

ConsoleCheck CheckConsole(const Log& log, const std::string& shown) {
  ConsoleCheck check;
  std::size_t at = 0;
  // Moves on only when the text matches, so after a failed try the same place can be tried with
  // another text.
  auto next = [&](const std::string& text) {
    if (shown.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
  };
  auto fault = [&](const std::string& what) {
    check.fault = what + " at byte " + std::to_string(at) + ", where it shows " +
                  testing::PrintToString(shown.substr(at, 160));
    return check;
  };
  if (!next(kOpening)) return fault("no opening line");
  while (next(kWaiting)) {
  }
  if (!next(kOpened)) return fault("no line for the opened pipe");
  for (const ConsoleEntry& entry : log.console) {
    std::vector<std::string> segments = Segments(entry.content);
    // The start of a tagged line belongs on its pipe, so the console is not searched for it.
    if (!entry.tagged) {
      if (!next(segments[0])) return fault("missing " + testing::PrintToString(segments[0]));
      ++check.lines;
    }
    // Further segments may be absent, but only from the end: with 300 characters, the third
    // segment is accepted only after the second.
    for (std::size_t i = 1; i < segments.size() && next(segments[i]); ++i) ++check.pieces;
  }
  if (!next(kEndOfData + kFinished)) return fault("no closing lines");
  if (at != shown.size()) return fault("more after the closing lines");
  return check;
}

}  // namespace Soak
