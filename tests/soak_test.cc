// splitlog under a long random transaction log: feedlog feeds it while
// readers of both output pipes connect and disconnect at random, read fast,
// slowly or not at all. What each reader receives must be an in-order
// subsequence of the lines its pipe should carry, every line exactly as the
// rules cut it; the console must show exactly its lines, in order; and
// splitlog must not grow in memory or open files from start to end. A first
// phase holds a reader that does not read and counts exactly what its pipe
// keeps for it; a last, steady phase feeds one line at a time to readers that
// stay, and there no line may be lost at all.
//
// The test command runs a short soak; scripts/soak runs the full one through
// the same test, with KORVEL_SOAK_LINES (lines in the random phase),
// KORVEL_SOAK_RATE (lines a second) and KORVEL_SOAK_SEED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/pipe_dir.h"
#include "platform/pipes.h"
#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace {

#if defined(__has_feature)
#define KORVEL_HAS_FEATURE(x) __has_feature(x)
#else
#define KORVEL_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || KORVEL_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kShortSoakLines = 50000;
constexpr double kDefaultRate = 8000;  // lines a second
constexpr std::size_t kSteadyLines = 300;
constexpr std::size_t kLongestLine = 128;  // characters, CR LF included
// Characters that a line given a CR LF by splitlog keeps: an over-long line,
// or a piece of one whose end has not arrived.
constexpr std::size_t kPiece = 126;
constexpr std::size_t kSerialLength = 8;
constexpr std::size_t kQueueSlots = 32;  // lines an output pipe queues for its reader
// Memory that splitlog may gain after its warm-up, for the allocator's own
// slack; a leak of each line's copy is many times that.
constexpr long kMemorySlackKb = 256;
// The writer's pipe is closed for an instant while it disconnects.
constexpr long kFdSlack = 2;

std::size_t Setting(const char* name, std::size_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kWaiting;
using ConsoleText::OnConsole;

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

// The console text of the segments of a line that splitlog can give out: its
// characters from 0, 126, 252... on, up to 126 at a time, each with CR LF.
std::vector<std::string> Segments(const std::string& content) {
  std::vector<std::string> segments;
  for (std::size_t at = 0; at == 0 || at < content.size(); at += kPiece)
    segments.push_back(OnConsole(content.substr(at, kPiece) + "\r\n"));
  return segments;
}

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

  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  std::string Tag(Route route) {
    static const char* const kUntagged[] = {"S\t", "P\t", "s ", "p ", "X ", "SP", "  ", "S_", "Px"};
    if (route == kSmtp) return "S ";
    if (route == kPop) return "P ";
    return kUntagged[Between(0, std::size(kUntagged) - 1)];
  }

  // Printable characters with now and then a tab, a lone CR or a lone LF,
  // but never a CR followed by an LF.
  std::string Body(std::size_t length, std::size_t from, bool overLongLine, char before) {
    std::string body;
    for (std::size_t i = 0; i < length; ++i) {
      int kind = Between(0, 99);
      char c = kind < 2   ? '\r'
               : kind < 4 ? '\n'
               : kind < 5 ? '\t'
                          : static_cast<char>(Between(32, 126));
      char previous = i > 0 ? body.back() : before;
      if (previous == '\r' && c == '\n') c = 'x';
      if (overLongLine && from + i >= kPiece && (c == ' ' || (c >= '0' && c <= '9'))) c = '_';
      body += c;
    }
    return body;
  }

  // The serial number and a time of day: 20 characters.
  std::string Head(std::size_t serial) {
    char head[32];
    std::snprintf(head, sizeof head, "%08zu %02d:%02d:%02d.%02d", serial, Between(0, 23),
                  Between(0, 59), Between(0, 59), Between(0, 99));
    return head;
  }

  // The next line with its CR LF. With no route given, one is drawn.
  std::string Next(bool steady = false, std::optional<Route> forced = std::nullopt) {
    int shape = Between(0, 99);
    if (!forced && shape < 5) {
      std::size_t serial = made++;
      return Account(serial, Head(serial).substr(0, Between(0, 20)), steady);  // no room for a tag
    }
    int draw = Between(0, 99);
    Route route = forced ? *forced : draw < 40 ? kSmtp : draw < 75 ? kPop : kConsole;
    int lengthDraw = Between(0, 99);
    std::size_t length = lengthDraw < 60   ? Between(22, 120)
                         : lengthDraw < 75 ? Between(121, 130)
                         : lengthDraw < 88 ? Between(131, 700)
                                           : Between(22, 126);
    return Make(route, length, steady);
  }

  // A line for `route` of `length` characters before its CR LF (22 at least).
  std::string Make(Route route, std::size_t length, bool steady = false) {
    std::size_t serial = made++;
    std::string content = Head(serial);
    content += Tag(route);
    content +=
        Body(length - content.size(), content.size(), length + 2 > kLongestLine, content.back());
    return Account(serial, content, steady);
  }

  std::string Account(std::size_t serial, const std::string& content, bool steady) {
    std::string line = content + "\r\n";
    bool tagged =
        content.size() >= 22 && content[21] == ' ' && (content[20] == 'S' || content[20] == 'P');
    bool overLongLine = line.size() > kLongestLine;
    overLong += overLongLine;
    if (!tagged || overLongLine) console.push_back(ConsoleEntry{content, tagged});
    if (!tagged) {
      ++routed[2];
      return line;
    }
    int pipe = content[20] == 'S' ? kSmtp : kPop;
    ++routed[pipe];
    itemOf[pipe][serial] = items[pipe].size();
    items[pipe].push_back(Item{overLongLine ? content.substr(0, kPiece) + "\r\n" : line, steady});
    return line;
  }
};

// One reader of an output pipe, on a thread of its own: it connects, reads
// for a while in one of several ways, leaves, waits, and comes again, until it
// is told to stay; then it reads until the pipe ends.
struct Reader {
  int pipe = kSmtp;
  std::mt19937 rng;
  std::atomic<bool> stay{false};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::string> sessions;  // bytes received, one entry per connection
  bool staying = false;               // the last session is the one that stays
  std::vector<std::string> faults;

  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  void Fault(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back(text);
  }

  // True when the session that stays has received `text` from `from` on.
  bool StayingGot(const std::string& text, std::size_t& from) {
    std::lock_guard<std::mutex> guard(lock);
    if (!staying) return false;
    const std::string& bytes = sessions.back();
    std::size_t at = bytes.find(text, from);
    if (at == std::string::npos) {
      from = bytes.size() > text.size() ? bytes.size() - text.size() : 0;
      return false;
    }
    from = at + text.size();
    return true;
  }

  void Run() {
    Connect();
    done = true;
  }

  void Connect() {
    std::string path = Harness::PipePath(kPipeNames[pipe]);
    while (!stop) {
      bool staysNow = stay;
      HFILE file = 0;
      APIRET rc;
      // Busy (231) until the writer has learned that the last reader left.
      for (;;) {
        std::uint32_t action = 0;
        rc = DosOpen(path.c_str(), &file, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                     OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT |
                         OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY,
                     nullptr);
        if ((rc != ERROR_PATH_NOT_FOUND && rc != ERROR_PIPE_BUSY) || stop) break;
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (rc != NO_ERROR) {
        if (!stop) Fault("open gave " + std::to_string(rc));
        return;
      }
      ++connections;
      {
        std::lock_guard<std::mutex> guard(lock);
        sessions.emplace_back();
        staying = staysNow;
      }
      bool ended = Session(file, staysNow);
      DosClose(file);
      if (staysNow) return;
      if (ended) {
        Fault("the pipe ended while its input went on");
        return;
      }
      std::this_thread::sleep_for(milliseconds(Between(0, 150)));
    }
  }

  // Reads one connection's worth; true when the pipe ended.
  bool Session(HFILE file, bool staysNow) {
    enum {
      kGlance,
      kBrisk,
      kSlow,
      kStalled,
      kGone
    } kind = staysNow ? kBrisk : static_cast<decltype(kind)>(Between(0, 4));
    Clock::time_point until = Clock::now() + milliseconds(kind == kGlance  ? Between(0, 20)
                                                          : kind == kBrisk ? Between(50, 400)
                                                                           : Between(200, 800));
    if (kind == kGone) return false;
    // A reader that does not read holds the writer back and lets the queue fill.
    if (kind == kStalled) std::this_thread::sleep_for(milliseconds(Between(50, 300)));
    char buffer[4096];
    while (!stop && (staysNow || (Clock::now() < until && !stay))) {
      APIRET rc = WaitPipeReady(file, 10);
      if (rc == ERROR_TIMEOUT) continue;
      std::uint32_t got = 0;
      if (rc == NO_ERROR) rc = DosRead(file, buffer, sizeof buffer, &got);
      if (rc != NO_ERROR || got == 0) return true;
      {
        std::lock_guard<std::mutex> guard(lock);
        sessions.back().append(buffer, got);
      }
      if (kind == kSlow) std::this_thread::sleep_for(milliseconds(Between(5, 30)));
    }
    return false;
  }
};

// What a pipe's readers received, held against the lines it should carry.
struct PipeCheck {
  std::size_t delivered = 0;
  std::size_t cut = 0;  // lines that a leaving reader took only the start of
  std::vector<bool> got;
  std::vector<std::string> faults;
};

bool IsDigits(const std::string& bytes, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count; ++i)
    if (bytes[i] < '0' || bytes[i] > '9') return false;
  return true;
}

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

// The console against the log: the opening lines (with the waiting notices
// splitlog wrote, if feedlog's pipe was not there yet), then what each line of
// the log shows, in the order fed, then the closing lines, and nothing else.
struct ConsoleCheck {
  std::size_t lines = 0;   // lines of the log shown
  std::size_t pieces = 0;  // further segments of over-long lines
  std::string fault;
};

ConsoleCheck CheckConsole(const Log& log, const std::string& shown) {
  ConsoleCheck check;
  std::size_t at = 0;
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
    if (!entry.tagged) {
      if (!next(segments[0])) return fault("missing " + testing::PrintToString(segments[0]));
      ++check.lines;
    }
    for (std::size_t i = 1; i < segments.size() && next(segments[i]); ++i) ++check.pieces;
  }
  if (!next(kEndOfData + kFinished)) return fault("no closing lines");
  if (at != shown.size()) return fault("more after the closing lines");
  return check;
}

struct Sample {
  long rssKb = -1;
  long peakKb = -1;
  long fds = -1;
};

Sample Measure(pid_t pid) {
  Sample sample;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> sample.rssKb;
    if (key == "VmHWM:") status >> sample.peakKb;
  }
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  if (!error) sample.fds = std::distance(fds, std::filesystem::directory_iterator{});
  return sample;
}

// Writes all of `bytes` to feedlog's input; false when it takes nothing for
// the whole limit, for then splitlog has stopped taking its input.
bool Feed(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, static_cast<int>(Harness::kLimit * 1000)) <= 0) return false;
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitForFileText(const std::string& path, const std::string& text) {
  Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
  while (ReadFile(path).find(text) == std::string::npos) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The console file as splitlog writes it, read on from where it was left.
struct ConsoleWatcher {
  std::string path;
  std::string bytes;

  bool WaitFor(const std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
    std::size_t from = bytes.size() > text.size() ? bytes.size() - text.size() : 0;
    bool found = false;
    while (!(found = bytes.find(text, from) != std::string::npos) && Clock::now() < limit) {
      char buffer[4096];
      ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
      if (n > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
      else
        std::this_thread::sleep_for(milliseconds(1));
    }
    close(fd);
    return found;
  }
};

// A reader that connects to an output pipe's socket itself, so that the test
// can ask the kernel how much waits for it unread.
struct HeldReader {
  int fd = -1;
  std::string data;

  ~HeldReader() { Close(); }
  bool Connect(const char* name) {
    char path[sizeof(sockaddr_un::sun_path)];
    if (PipeSocketPath(Harness::PipePath(name).c_str(), path, sizeof path) != NO_ERROR)
      return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  std::size_t Unread() const {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  }
  // Reads until `data` holds `text`; false when `limit` passes first.
  bool ReadUntil(const std::string& text, milliseconds limit) {
    Clock::time_point until = Clock::now() + limit;
    while (data.find(text) == std::string::npos) {
      if (Clock::now() > until) return false;
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 5) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// How many lines of `length` bytes the kernel takes from a writer whose
// reader does not read, before a write would block: measured on a socket
// pair with the smallest send buffer, which is how splitlog sets up a pipe.
std::size_t KernelLines(std::size_t length) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  int smallest = 1;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  std::string line(length, 'x');
  std::size_t lines = 0;
  while (send(ends[0], line.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(length))
    ++lines;
  close(ends[0]);
  close(ends[1]);
  return lines;
}

constexpr std::size_t kHeldLine = 60;     // characters, CR LF included
constexpr std::size_t kHeldOffered = 48;  // lines fed after the one in the blocked write
constexpr int kHeldRounds = 3;

// Feeds SMTP lines one at a time until one reaches the held reader, which
// shows its writer connected and nothing left in its queue. A probe that
// finds no reader yet or a full queue is dropped, so each waits a little
// longer than the one before, up to a tenth of a second.
bool ProbeThrough(Log& log, int feed, HeldReader& reader) {
  for (int probe = 0; probe < 200; ++probe) {
    std::string line = log.Make(kSmtp, kHeldLine - 2);
    if (!Feed(feed, line)) return false;
    if (reader.ReadUntil(line, milliseconds(std::min(5 << std::min(probe, 5), 100)))) return true;
  }
  return false;
}

// What a reader of the SMTP pipe that stops reading is kept, exactly. Lines
// of one length go one at a time: k of them until the kernel holds them all
// (k measured beforehand, each seen to arrive there), one more, which the
// writer takes into a write that blocks, and then 48, each seen through
// splitlog's reader by a console line fed after it. Once the reader reads
// again it must get the k, the one, and exactly 32 of the 48: the first 32;
// or, when the writer took its line from the queue only after the 32nd had
// come, the first 31 and the one that came first after that. A round in which
// the writer took its line only after all 48 had come gets the first 31 alone,
// which cannot tell 32 slots from 31, and is run again.
struct HeldFigures {
  std::size_t kernelLines = 0;
  int rounds = 0;
  bool late = false;  // the writer took its line after the 32nd had come
  bool exact = false;
};

void HoldAReader(Log& log, int feed, ConsoleWatcher& console, HeldFigures& figures) {
  std::size_t& kernelLines = figures.kernelLines;
  kernelLines = KernelLines(kHeldLine);
  ASSERT_GT(kernelLines, 0u);
  HeldReader reader;
  ASSERT_TRUE(reader.Connect(kPipeNames[kSmtp]));
  ASSERT_TRUE(ProbeThrough(log, feed, reader)) << "no probe reached the held reader";
  for (figures.rounds = 1; figures.rounds <= kHeldRounds; ++figures.rounds) {
    reader.data.clear();
    std::unordered_map<std::string, std::size_t> fed;  // line to its place in the round
    auto offer = [&](std::size_t place) {
      std::string line = log.Make(kSmtp, kHeldLine - 2);
      fed[line] = place;
      return line;
    };
    for (std::size_t n = 1; n <= kernelLines; ++n) {
      ASSERT_TRUE(Feed(feed, offer(n - 1)));
      ASSERT_TRUE(WaitUntil([&] { return reader.Unread() >= n * kHeldLine; }))
          << "the kernel never held line " << n;
      ASSERT_EQ(reader.Unread(), n * kHeldLine) << "the kernel took more than line " << n;
    }
    for (std::size_t n = 0; n <= kHeldOffered; ++n) {
      std::string line = offer(kernelLines + n);
      std::string marker = log.Make(kConsole, 40);
      ASSERT_TRUE(Feed(feed, line + marker));
      ASSERT_TRUE(console.WaitFor(OnConsole(marker))) << "splitlog did not take line " << n;
    }
    ASSERT_EQ(reader.Unread(), kernelLines * kHeldLine)
        << "the kernel holds other than the " << kernelLines << " lines measured";
    ASSERT_TRUE(ProbeThrough(log, feed, reader)) << "no probe came after the held lines";

    // The places of the round's lines that arrived, in the order they came.
    std::vector<std::size_t> got;
    for (std::size_t at = 0; at + kHeldLine <= reader.data.size(); at += kHeldLine) {
      auto found = fed.find(reader.data.substr(at, kHeldLine));
      if (found != fed.end()) got.push_back(found->second);
    }
    std::size_t held = kernelLines + 1;  // in the kernel and in the blocked write
    std::vector<std::size_t> first(held + kQueueSlots);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = i;
    bool late = got.size() == held + kQueueSlots &&
                std::equal(first.begin(), first.end() - 1, got.begin()) &&
                got.back() > first.back();
    if (got == first || late) {
      figures.late = late;
      figures.exact = true;
      return;
    }
    bool undecided =
        got.size() == held + kQueueSlots - 1 && std::equal(got.begin(), got.end(), first.begin());
    ASSERT_TRUE(undecided) << "the held reader got " << got.size() << " lines where the rules give "
                           << held << " held and " << kQueueSlots
                           << " queued: " << testing::PrintToString(got);
  }
  ADD_FAILURE() << "in " << kHeldRounds << " rounds the held reader got only " << kernelLines + 1
                << " held and " << kQueueSlots - 1 << " queued lines: the queue holds "
                << kQueueSlots - 1 << " lines, or the writer never took its line while "
                << kHeldOffered << " lines came";
}

TEST(Soak, RandomLogWithReadersComingAndGoing) {
  const std::size_t lines = Setting("KORVEL_SOAK_LINES", kShortSoakLines);
  const double rate = static_cast<double>(Setting("KORVEL_SOAK_RATE", kDefaultRate));
  const std::uint32_t seed = static_cast<std::uint32_t>(Setting("KORVEL_SOAK_SEED", 20240501));
  std::printf("soak: %zu lines at %.0f a second, seed %u\n", lines, rate, seed);

  Harness::PipeDir dir;
  Log log;
  log.rng.seed(seed);
  Reader readers[2];
  for (int pipe : {kSmtp, kPop}) {
    readers[pipe].pipe = pipe;
    readers[pipe].rng.seed(seed + 1 + pipe);
  }

  const std::string consolePath = dir.File("console");
  int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(console, 0);
  Harness::SpawnOptions feedOptions;
  feedOptions.inputPipe = true;
  // The log's lone LFs are part of the test, so feedlog passes them as they are.
  Harness::Child feedlog = Harness::Spawn("feedlog", {"--raw"}, dir, feedOptions);
  Harness::SpawnOptions splitOptions;
  splitOptions.outputFd = console;
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, splitOptions);
  close(console);
  ASSERT_TRUE(WaitForFileText(consolePath, kOpened)) << ReadFile(consolePath);

  ConsoleWatcher watcher{consolePath, {}};
  HeldFigures held;
  HoldAReader(log, feedlog.in, watcher, held);
  if (HasFatalFailure()) return;
  if (held.exact)
    std::printf(
        "soak: held reader: %zu lines in the kernel, 1 in the blocked write, %zu queued (the "
        "writer took its line %s the 32nd came), in %d round(s)\n",
        held.kernelLines, kQueueSlots, held.late ? "after" : "before", held.rounds);

  std::thread threads[2] = {std::thread(&Reader::Run, &readers[0]),
                            std::thread(&Reader::Run, &readers[1])};
  // However the test ends, the readers are stopped and their threads joined.
  struct Joiner {
    Reader* readers;
    std::thread* threads;
    void Join() {
      for (int i = 0; i < 2; ++i) readers[i].stop = true;
      for (int i = 0; i < 2; ++i)
        if (threads[i].joinable()) threads[i].join();
    }
    ~Joiner() { Join(); }
  } joiner{readers, threads};

  // The random phase, paced, with splitlog measured every tenth of the way;
  // the first measure, after the warm-up, is the one the others are held to.
  std::vector<Sample> samples;
  bool fed = true;
  Clock::time_point start = Clock::now();
  std::size_t sent = 0;
  while (fed && sent < lines) {
    std::size_t chunk = std::min<std::size_t>(log.Between(1, 100), lines - sent);
    std::string bytes;
    for (std::size_t i = 0; i < chunk; ++i) bytes += log.Next();
    std::size_t tenth = lines / 10 + 1;
    bool measure = (sent + chunk) / tenth != sent / tenth;
    sent += chunk;
    fed = Feed(feedlog.in, bytes);
    if (measure) samples.push_back(Measure(splitlog.pid));
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(sent / rate)));
  }
  ASSERT_TRUE(fed) << "splitlog stopped taking its input after " << sent << " lines";

  // The steady phase: each reader stays; probes go to its pipe until one
  // arrives, which shows the writer connected and its queue empty; from then
  // on each line is fed only once the one before it has arrived.
  auto await = [&](Reader& reader, const std::string& line) {
    std::size_t from = 0;
    std::string serial = line.substr(0, kSerialLength + 1);
    Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
    while (!reader.StayingGot(serial, from)) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  };
  for (Reader& reader : readers) reader.stay = true;
  for (Reader& reader : readers) {
    bool arrived = false;
    for (int probe = 0; probe < 200 && !arrived && fed; ++probe) {
      std::string line = log.Next(false, static_cast<Route>(reader.pipe));
      fed = Feed(feedlog.in, line);
      std::size_t from = 0;
      std::string serial = line.substr(0, kSerialLength + 1);
      Clock::time_point limit = Clock::now() + milliseconds(100);
      while (!(arrived = reader.StayingGot(serial, from)) && Clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(arrived) << "no probe reached the reader of " << kPipeNames[reader.pipe];
  }
  std::size_t steadyLost = 0;
  for (std::size_t i = 0; i < kSteadyLines && fed; ++i) {
    Route route = static_cast<Route>(log.Between(kConsole, kPop));
    std::string line = log.Next(true, route);
    fed = Feed(feedlog.in, line);
    if (route != kConsole && !await(readers[route], line)) ++steadyLost;
  }
  ASSERT_TRUE(fed);
  EXPECT_EQ(steadyLost, 0u) << "lines lost with the readers staying";
  samples.push_back(Measure(splitlog.pid));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The end of the input is the end of the data for splitlog, and then the
  // end of its pipes for the readers.
  Harness::CloseInput(feedlog);
  EXPECT_EQ(Harness::WaitExit(feedlog), 0);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
  for (Reader& reader : readers)
    while (!reader.done && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
  for (Reader& reader : readers)
    EXPECT_TRUE(reader.done) << "the reader of " << kPipeNames[reader.pipe] << " saw no end";
  joiner.Join();

  for (Reader& reader : readers) EXPECT_TRUE(reader.faults.empty()) << reader.faults[0];

  // Every line for a pipe that arrived is intact and in order.
  PipeCheck checks[2];
  for (int pipe : {kSmtp, kPop}) {
    checks[pipe] = CheckPipe(log, pipe, readers[pipe].sessions);
    for (const std::string& fault : checks[pipe].faults)
      ADD_FAILURE() << kPipeNames[pipe] << ": " << fault;
    for (std::size_t i = 0; i < log.items[pipe].size(); ++i)
      if (log.items[pipe][i].steady && !checks[pipe].got[i])
        ADD_FAILURE() << kPipeNames[pipe] << ": steady line " << log.items[pipe][i].text
                      << " never arrived";
    EXPECT_GE(readers[pipe].connections.load(), 5u)
        << "too few readers came to " << kPipeNames[pipe];
    EXPECT_GT(checks[pipe].delivered, log.items[pipe].size() / 10) << kPipeNames[pipe];
  }

  // The console drops nothing and shows nothing else: its lines are all
  // there, in order, exactly as the rules cut them.
  ConsoleCheck consoleCheck = CheckConsole(log, ReadFile(consolePath));
  EXPECT_EQ(consoleCheck.fault, "") << "the console";

  // Flat: no more open files, and (where no sanitizer keeps memory of its
  // own) no more memory than after the warm-up.
  ASSERT_GE(samples.size(), 2u);
  const Sample& first = samples.front();
  const Sample& end = samples.back();
  long fewest = first.fds, most = first.fds;
  for (const Sample& sample : samples) {
    fewest = std::min(fewest, sample.fds);
    most = std::max(most, sample.fds);
  }
  EXPECT_LE(most - fewest, kFdSlack) << "open files from " << fewest << " to " << most;
  EXPECT_LE(end.fds, first.fds + kFdSlack);
  if (!kAddressSanitizer && !kThreadSanitizer) {
    EXPECT_LE(end.rssKb - first.rssKb, kMemorySlackKb)
        << "VmRSS " << first.rssKb << " kB, then " << end.rssKb << " kB";
    EXPECT_LE(end.peakKb - first.peakKb, kMemorySlackKb)
        << "VmHWM " << first.peakKb << " kB, then " << end.peakKb << " kB";
  }

  std::size_t fedLines = log.made;
  std::printf(
      "soak: %zu lines in %.1f s (%zu for SMTP, %zu for POP, %zu for the console, %zu over "
      "128 characters)\n",
      fedLines, seconds, log.routed[0], log.routed[1], log.routed[2], log.overLong);
  for (int pipe : {kSmtp, kPop})
    std::printf(
        "soak: %s: %zu readers came; %zu of %zu lines arrived intact and in order, %zu "
        "cut by a leaving reader, the rest dropped with no reader or a full queue\n",
        kPipeNames[pipe], readers[pipe].connections.load(), checks[pipe].delivered,
        log.items[pipe].size(), checks[pipe].cut);
  std::printf(
      "soak: console: %zu lines of the log shown exactly and in order, with %zu pieces of "
      "over-long lines\n",
      consoleCheck.lines, consoleCheck.pieces);
  std::printf(
      "soak: splitlog after warm-up VmRSS %ld kB, VmHWM %ld kB, %ld files; at the end "
      "VmRSS %ld kB, VmHWM %ld kB, %ld files\n",
      first.rssKb, first.peakKb, first.fds, end.rssKb, end.peakKb, end.fds);
}

}  // namespace
