#pragma once
// The soak's model of splitlog: a random transaction log, what each of its
// lines should put on its pipe and on the console by splitlog's rules, and
// the checks of what the readers and the console got against it.
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/rules.h"

namespace Soak {

constexpr std::size_t kLongestLine = 128;  // characters, CR LF included
// Characters that a line given a CR LF by splitlog keeps: an over-long line,
// or a piece of one whose end has not arrived.
constexpr std::size_t kPiece = 126;
constexpr std::size_t kSerialLength = 8;
constexpr std::size_t kQueueSlots =
    Rules::kQueueSlots;  // lines an output pipe queues for its reader

enum Route { kConsole = -1, kSmtp = 0, kPop = 1 };
constexpr const char* kPipeNames[] = {"KorvelSMTPLog", "KorvelPOPLog"};

// What one line of the log puts on its pipe: the line exactly as splitlog
// gives it out. A line of at most 128 characters, its CR LF included, goes
// whole. A longer one keeps its first 126 characters with CR LF after them,
// whether splitlog held its CR LF when it cut it or gave it out in pieces
// before the end arrived.
struct Item {
  std::string text;
  bool steady;  // fed while the readers stay: it must arrive
};

// A line of the log that shows on the console. A line that no pipe takes
// shows its first 126 characters (all of a line of at most 128) with CR LF.
// An over-long line may show more: when splitlog gave out its start as a
// piece of 126 before its end had arrived, the rest is taken as a line of its
// own, and so on; which of these happen depends on how the reads fall.
struct ConsoleEntry {
  std::string content;  // the line without its CR LF
  bool tagged;          // its start went to a pipe
};

// The random transaction log and what it should give, by a model of
// splitlog's rules of its own. Each line starts with its serial number, so a
// line on a pipe is known by its first characters. A long line's segments
// after the first go to the console: no space and no digit follows its 126th
// character, so none of them has the space that a tag needs, and none can be
// taken for a line of the log.
struct Log {
  std::mt19937 rng;
  std::size_t made = 0;
  std::vector<Item> items[2];
  std::unordered_map<std::size_t, std::size_t> itemOf[2];  // serial to index in items
  std::vector<ConsoleEntry> console;                       // in the order fed
  std::size_t routed[3] = {};                              // lines for SMTP, POP, the console
  std::size_t overLong = 0;

  int Between(int low, int high);
  // The next line with its CR LF. With no route given, one is drawn.
  std::string Next(bool steady = false, std::optional<Route> forced = std::nullopt);
  // A line for `route` of `length` characters before its CR LF (22 at least).
  std::string Make(Route route, std::size_t length, bool steady = false);

  std::string Tag(Route route);
  std::string Body(std::size_t length, std::size_t from, bool overLongLine, char before);
  std::string Head(std::size_t serial);
  std::string Account(std::size_t serial, const std::string& content, bool steady);
};

// What a pipe's readers received, held against the lines it should carry.
struct PipeCheck {
  std::size_t delivered = 0;
  std::size_t cut = 0;  // lines that a leaving reader took only the start of
  std::vector<bool> got;
  std::vector<std::string> faults;
};

// Every line that `sessions` (a pipe's readers, one entry per connection)
// hold is a whole line of `pipe`, or the start of one where a reader left,
// and the lines come in the order fed over all the sessions.
PipeCheck CheckPipe(const Log& log, int pipe, const std::vector<std::string>& sessions);

// The console against the log: the opening lines (with the waiting notices
// splitlog wrote, if feedlog's pipe was not there yet), then what each line of
// the log shows, in the order fed, then the closing lines, and nothing else.
struct ConsoleCheck {
  std::size_t lines = 0;   // lines of the log shown
  std::size_t pieces = 0;  // further segments of over-long lines
  std::string fault;
};

ConsoleCheck CheckConsole(const Log& log, const std::string& shown);

}  // namespace Soak
