// splitlog under a long random transaction log: feedlog feeds it while
// readers of both output pipes connect and disconnect at random, read fast,
// slowly or not at all. What each reader receives must be an in-order
// subsequence of the lines its pipe should carry, every line exactly as the
// rules cut it; the console must show exactly its lines, in order; and
// splitlog must not grow in memory or open files from start to end. Before
// the random phase, a reader that does not read is held and what its pipe
// keeps for it counted exactly, and readers leave quiet pipes and are
// replaced at once, the new one losing no line; a last, steady phase feeds
// one line at a time to readers that stay, and there no line may be lost at
// all. The model and its checks are in soak_model.*, the readers that come
// and go in soak_reader.*, the held reader and the quiet pipes in
// soak_steps.*.
//
// The test command runs a short soak; scripts/soak runs the full one through
// the same test, with KORVEL_SOAK_LINES (lines in the random phase),
// KORVEL_SOAK_RATE (lines a second) and KORVEL_SOAK_SEED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/soak_model.h"
#include "tests/soak_reader.h"
#include "tests/soak_steps.h"
#include "tests/thread_sanitizer.h"

namespace Soak {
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
// Memory that splitlog may gain after its warm-up, for the allocator's own
// slack; a leak of each line's copy is many times that.
constexpr long kMemorySlackKb = 256;
// The writer's pipe is closed for an instant while it disconnects.
constexpr long kFdSlack = 2;

std::size_t Setting(const char* name, std::size_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// The readers that come and go, on threads of their own: `smtpReaders` on
// the SMTP pipe and one on the POP pipe. However the test ends, they are
// stopped and their threads joined.
struct Readers {
  std::vector<std::unique_ptr<Reader>> of;
  std::vector<std::thread> threads;

  Readers(std::uint32_t seed, int smtpReaders) {
    for (int i = 0; i <= smtpReaders; ++i) {
      of.push_back(std::make_unique<Reader>());
      of.back()->pipe = i < smtpReaders ? kSmtp : kPop;
      of.back()->rng.seed(seed + 1 + static_cast<std::uint32_t>(i < smtpReaders ? i : kPop));
    }
  }
  ~Readers() { Join(); }
  void Start() {
    for (auto& reader : of) threads.emplace_back(&Reader::Run, reader.get());
  }
  void Join() {
    for (auto& reader : of) reader->stop = true;
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
};

// The random phase: `lines` lines, paced at `rate`, with splitlog measured
// every tenth of the way; the first measure, after the warm-up, is the one
// the others are held to.
void FeedRandomLog(Log& log, int feed, pid_t splitlog, std::size_t lines, double rate,
                   std::vector<Sample>& samples) {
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
    fed = Feed(feed, bytes);
    if (measure) samples.push_back(Measure(splitlog));
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(sent / rate)));
  }
  ASSERT_TRUE(fed) << "splitlog stopped taking its input after " << sent << " lines";
}

// Waits, with the harness's limit, until the reader's staying session has
// the line that starts with the serial number of `line`.
bool Arrives(Reader& reader, const std::string& line, milliseconds limit) {
  std::size_t from = 0;
  std::string serial = line.substr(0, kSerialLength + 1);
  Clock::time_point until = Clock::now() + limit;
  while (!reader.StayingGot(serial, from)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The steady phase: each reader stays; probes go to its pipe until one
// arrives, which shows the writer connected and its queue empty; from then
// on each line is fed only once the one before it has arrived.
void FeedSteadyLines(Log& log, int feed, Readers& readers) {
  const milliseconds limit(static_cast<int>(Harness::kLimit * 1000));
  for (auto& reader : readers.of) reader->stay = true;
  for (auto& reader : readers.of) {
    bool arrived = false;
    for (int probe = 0; probe < 200 && !arrived; ++probe) {
      std::string line = log.Next(false, static_cast<Route>(reader->pipe));
      ASSERT_TRUE(Feed(feed, line));
      arrived = Arrives(*reader, line, milliseconds(100));
    }
    ASSERT_TRUE(arrived) << "no probe reached a reader of " << kPipeNames[reader->pipe];
  }
  std::size_t lost = 0;
  for (std::size_t i = 0; i < kSteadyLines; ++i) {
    Route route = static_cast<Route>(log.Between(kConsole, kPop));
    std::string line = log.Next(true, route);
    ASSERT_TRUE(Feed(feed, line));
    if (route == kConsole) continue;
    for (auto& reader : readers.of) {
      if (reader->pipe == route && !Arrives(*reader, line, limit)) ++lost;
    }
  }
  EXPECT_EQ(lost, 0u) << "lines lost with the readers staying";
}

// The end of the input is the end of the data for splitlog, and then the
// end of its pipes for the readers.
void EndTheInput(Harness::Child& feedlog, Harness::Child& splitlog, Readers& readers) {
  Harness::CloseInput(feedlog);
  EXPECT_EQ(Harness::WaitExit(feedlog), 0);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
  for (auto& reader : readers.of)
    while (!reader->done && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
  for (auto& reader : readers.of)
    EXPECT_TRUE(reader->done) << "a reader of " << kPipeNames[reader->pipe] << " saw no end";
  readers.Join();
  for (auto& reader : readers.of) EXPECT_TRUE(reader->faults.empty()) << reader->faults[0];
}

// Every line for a pipe that arrived at any of its readers is intact and in
// order, and every steady line arrived at each.
void CheckPipes(const Log& log, Readers& readers, std::vector<PipeCheck>& checks) {
  for (auto& reader : readers.of) {
    int pipe = reader->pipe;
    checks.push_back(CheckPipe(log, pipe, reader->sessions));
    const PipeCheck& check = checks.back();
    for (const std::string& fault : check.faults)
      ADD_FAILURE() << kPipeNames[pipe] << ": " << fault;
    for (std::size_t i = 0; i < log.items[pipe].size(); ++i)
      if (log.items[pipe][i].steady && !check.got[i])
        ADD_FAILURE() << kPipeNames[pipe] << ": steady line " << log.items[pipe][i].text
                      << " never arrived";
    EXPECT_GE(reader->connections.load(), 5u) << "too few readers came to " << kPipeNames[pipe];
    EXPECT_GT(check.delivered, log.items[pipe].size() / 10) << kPipeNames[pipe];
  }
}

// Flat: no more open files, and (where no sanitizer keeps memory of its
// own) no more memory than after the warm-up.
void CheckFlat(const std::vector<Sample>& samples) {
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
}

// `smtpReaders` readers come and go on the SMTP pipe at once, splitlog
// taking as many; with more than one, the held reader and the quiet pipes'
// hand-over, which are about the one reader of a pipe, are left out.
void RunSoak(int smtpReaders) {
  const std::size_t lines = Setting("KORVEL_SOAK_LINES", kShortSoakLines);
  const double rate = static_cast<double>(Setting("KORVEL_SOAK_RATE", kDefaultRate));
  const std::uint32_t seed = static_cast<std::uint32_t>(Setting("KORVEL_SOAK_SEED", 20240501));
  std::printf("soak: %zu lines at %.0f a second, seed %u\n", lines, rate, seed);

  // splitlog's console goes to a file; feedlog serves its input pipe.
  Harness::PipeDir dir;
  Log log;
  log.rng.seed(seed);
  const std::string consolePath = dir.File("console");
  int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(console, 0);
  Harness::SpawnOptions feedOptions;
  feedOptions.inputPipe = true;
  // The log's lone LFs are part of the test, so feedlog passes them as they
  // are; the test sets the pace itself.
  Harness::Child feedlog = Harness::Spawn("feedlog", {"--raw", "--full-speed"}, dir, feedOptions);
  Harness::SpawnOptions splitOptions;
  splitOptions.outputFd = console;
  std::vector<std::string> args;
  if (smtpReaders > 1) args = {"--readers", std::to_string(smtpReaders)};
  Harness::Child splitlog = Harness::Spawn("splitlog", args, dir, splitOptions);
  close(console);
  ASSERT_TRUE(WaitForFileText(consolePath, ConsoleText::kOpened)) << ReadFile(consolePath);

  if (smtpReaders == 1) {
    ConsoleWatcher watcher{consolePath, {}};
    HeldFigures held;
    HoldAReader(log, feedlog.in, watcher, held);
    if (testing::Test::HasFatalFailure()) return;
    if (held.exact)
      std::printf(
          "soak: held reader: %zu lines in the kernel, 1 in the blocked write, %zu queued (the "
          "writer took its line %s the 32nd came), in %d round(s)\n",
          held.kernelLines, kQueueSlots, held.late ? "after" : "before", held.rounds);

    HandoverFigures handover;
    HandOverQuietPipes(log, feedlog.in, handover);
    if (testing::Test::HasFatalFailure()) return;
    std::printf(
        "soak: quiet pipes: %d readers left and were replaced at once, the slowest new one in "
        "after %ld ms, each given all its lines\n",
        handover.rounds, handover.slowestMs);
  }

  Readers readers(seed, smtpReaders);
  readers.Start();
  std::vector<Sample> samples;
  Clock::time_point start = Clock::now();
  FeedRandomLog(log, feedlog.in, splitlog.pid, lines, rate, samples);
  if (testing::Test::HasFatalFailure()) return;
  FeedSteadyLines(log, feedlog.in, readers);
  if (testing::Test::HasFatalFailure()) return;
  samples.push_back(Measure(splitlog.pid));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EndTheInput(feedlog, splitlog, readers);

  std::vector<PipeCheck> checks;
  CheckPipes(log, readers, checks);
  // The console drops nothing and shows nothing else: its lines are all
  // there, in order, exactly as the rules cut them.
  ConsoleCheck consoleCheck = CheckConsole(log, ReadFile(consolePath));
  EXPECT_EQ(consoleCheck.fault, "") << "the console";
  CheckFlat(samples);

  std::printf(
      "soak: %zu lines in %.1f s (%zu for SMTP, %zu for POP, %zu for the console, %zu over "
      "128 characters)\n",
      log.made, seconds, log.routed[0], log.routed[1], log.routed[2], log.overLong);
  for (std::size_t i = 0; i < readers.of.size() && i < checks.size(); ++i) {
    int pipe = readers.of[i]->pipe;
    std::printf(
        "soak: %s: %zu readers came; %zu of %zu lines arrived intact and in order, %zu "
        "cut by a leaving reader, the rest dropped with no reader or a full queue\n",
        kPipeNames[pipe], readers.of[i]->connections.load(), checks[i].delivered,
        log.items[pipe].size(), checks[i].cut);
  }
  std::printf(
      "soak: console: %zu lines of the log shown exactly and in order, with %zu pieces of "
      "over-long lines\n",
      consoleCheck.lines, consoleCheck.pieces);
  if (samples.size() >= 2)
    std::printf(
        "soak: splitlog after warm-up VmRSS %ld kB, VmHWM %ld kB, %ld files; at the end "
        "VmRSS %ld kB, VmHWM %ld kB, %ld files\n",
        samples.front().rssKb, samples.front().peakKb, samples.front().fds, samples.back().rssKb,
        samples.back().peakKb, samples.back().fds);
}

TEST(Soak, RandomLogWithReadersComingAndGoing) { RunSoak(1); }

// Three readers come and go on the SMTP pipe at once, each with a queue of
// its own.
TEST(Soak, RandomLogWithThreeReadersOnAPipe) { RunSoak(3); }

}  // namespace
}  // namespace Soak
