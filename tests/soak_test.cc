// splitlog under a long random transaction log: feedlog feeds it while
// readers of both output pipes connect and disconnect at random, read fast,
// slowly or not at all. What each reader receives must be an in-order
// subsequence of the lines its pipe should carry, every line intact; every
// line for the console must reach it; and splitlog must not grow in memory or
// open files from start to end. A last, steady phase feeds one line at a time
// to readers that stay, and there no line may be lost at all.
//
// The test command runs a short soak; scripts/soak runs the full one through
// the same test, with KORVEL_SOAK_LINES (lines in the random phase),
// KORVEL_SOAK_RATE (lines a second) and KORVEL_SOAK_SEED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

#include "platform/pipes.h"
#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/thread_sanitizer.h"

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
constexpr std::size_t kQueuedLine = 127;   // characters an output pipe keeps of a line
constexpr std::size_t kPiece = 126;        // characters of a piece of an unended long line
constexpr std::size_t kSerialLength = 8;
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
using ConsoleText::OnConsole;

enum Route { kConsole = -1, kSmtp = 0, kPop = 1 };
constexpr const char* kPipeNames[] = {"KorvelSMTPLog", "KorvelPOPLog"};

// What one line of the log puts on its pipe. A line of at most 128
// characters, its CR LF included, arrives whole, kept to 127 characters. A
// longer one is cut by splitlog either at 128 characters, when its CR LF is
// already held, or in pieces of 126 characters with CR LF added, when it is
// not: which one depends on how the reads fall, but both put the same first
// 126 characters on the pipe, and then the 127th or a CR.
struct Item {
  std::string text;
  bool eitherLast;  // the last character may be a CR instead
  bool steady;      // fed while the readers stay: it must arrive
};

// The random transaction log and what it should give, by a model of
// splitlog's rules of its own. Each line starts with its serial number, so a
// line on a pipe is known by its first characters. A long line's pieces
// after the first go to the console: no space follows its 126th character,
// so none of them has the space that a tag needs.
struct Log {
  std::mt19937 rng;
  std::size_t made = 0;
  std::vector<Item> items[2];
  std::unordered_map<std::size_t, std::size_t> itemOf[2];  // serial to index in items
  std::vector<std::string> console;                        // what the console must show, in order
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
      if (overLongLine && c == ' ' && from + i >= kPiece) c = '_';
      body += c;
    }
    return body;
  }

  // The next line with its CR LF. With no route given, one is drawn.
  std::string Next(bool steady = false, std::optional<Route> forced = std::nullopt) {
    std::size_t serial = made++;
    char head[32];
    std::snprintf(head, sizeof head, "%08zu %02d:%02d:%02d.%02d", serial, Between(0, 23),
                  Between(0, 59), Between(0, 59), Between(0, 99));
    std::string content;
    int shape = Between(0, 99);
    if (!forced && shape < 5) {
      content = std::string(head).substr(0, Between(0, 20));  // too short for a tag
    } else {
      int draw = Between(0, 99);
      Route route = forced ? *forced : draw < 40 ? kSmtp : draw < 75 ? kPop : kConsole;
      int lengthDraw = Between(0, 99);
      std::size_t length = lengthDraw < 60   ? Between(22, 120)
                           : lengthDraw < 75 ? Between(121, 130)
                           : lengthDraw < 88 ? Between(131, 700)
                                             : Between(22, 126);
      content = head + Tag(route);
      content +=
          Body(length - content.size(), content.size(), length + 2 > kLongestLine, content.back());
    }
    Account(serial, content, steady);
    return content + "\r\n";
  }

  void Account(std::size_t serial, const std::string& content, bool steady) {
    std::string line = content + "\r\n";
    bool tagged =
        content.size() >= 22 && content[21] == ' ' && (content[20] == 'S' || content[20] == 'P');
    bool overLongLine = line.size() > kLongestLine;
    overLong += overLongLine;
    if (!tagged) {
      ++routed[2];
      if (!overLongLine && content.size() >= kSerialLength) console.push_back(OnConsole(line));
      return;
    }
    int pipe = content[20] == 'S' ? kSmtp : kPop;
    ++routed[pipe];
    itemOf[pipe][serial] = items[pipe].size();
    items[pipe].push_back(Item{line.substr(0, kQueuedLine), overLongLine, steady});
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
      std::size_t exact = item.eitherLast ? std::min(compared, length - 1) : compared;
      bool same = bytes.compare(at, exact, item.text, 0, exact) == 0;
      if (same && compared == length && item.eitherLast) {
        char c = bytes[at + length - 1];
        same = c == item.text.back() || c == '\r';
      }
      if (!same) {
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

  // The console drops nothing: its lines are all there, in order, between the
  // opening lines and the closing ones.
  std::string shown = ReadFile(consolePath);
  const std::string closing = kEndOfData + kFinished;
  EXPECT_EQ(shown.compare(0, kOpening.size(), kOpening), 0) << shown.substr(0, 200);
  EXPECT_TRUE(shown.size() >= closing.size() &&
              shown.compare(shown.size() - closing.size(), closing.size(), closing) == 0)
      << shown.substr(shown.size() > 200 ? shown.size() - 200 : 0);
  std::size_t at = 0;
  std::size_t missing = 0;
  for (const std::string& text : log.console) {
    std::size_t found = shown.find(text, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "not on the console: " << testing::PrintToString(text);
      if (++missing == 3) break;
      continue;
    }
    at = found + text.size();
  }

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
  std::printf("soak: console: %zu lines checked there, %zu missing\n", log.console.size(), missing);
  std::printf(
      "soak: splitlog after warm-up VmRSS %ld kB, VmHWM %ld kB, %ld files; at the end "
      "VmRSS %ld kB, VmHWM %ld kB, %ld files\n",
      first.rssKb, first.peakKb, first.fds, end.rssKb, end.peakKb, end.fds);
}

}  // namespace
