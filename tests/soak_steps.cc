/*
 * Holds the soak's tools for measuring a process, feeding the log and watching the console, and
 * two steps built on them. One step fills an output queue behind a reader that does not read, the
 * other passes quiet pipes from one reader to the next. Both make their lines through the Log, so
 * its record covers them too, and feed them in the order made.
 */
#include "tests/soak_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/socket_buffer.h"
#include "tests/wait_until.h"

namespace Soak {

using Clock = std::chrono::steady_clock;
using ConsoleText::OnConsole;
using std::chrono::milliseconds;

// Takes the resident size and its peak from the status text in /proc, and counts the open
// descriptors. What cannot be read keeps the value that Sample starts with.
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

// Writes all the bytes, going on after a partial write. The time limit applies to each wait for
// room and not to the whole feed.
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

// Gives an empty string when the file cannot be opened, so WaitForFileText can start before the
// file exists.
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

// `bytes` keeps the console text read so far, and pread goes on from its end. The search starts
// text.size() bytes before that end: with 1000 bytes held and a text of 42, at 958. A text that
// lies further back is not found, so texts must be waited for in the order they show.
bool ConsoleWatcher::WaitFor(const std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
  std::size_t from = bytes.size() > text.size() ? bytes.size() - text.size() : 0;
  bool found = false;
  // The search comes before the look at the clock, so bytes read just before the limit still
  // count.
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

namespace {

constexpr std::size_t kHeldLine = 60;     // characters, CR LF included
// More than the 32 slots of the queue, so that 16 of these lines find it full.
constexpr std::size_t kHeldOffered = 48;  // lines fed after the one in the blocked write
constexpr int kHeldRounds = 3;

// Feeds lines for `route` one at a time until one reaches `reader`, which
// shows its writer connected and nothing left in its queue. A probe that
// finds no reader yet or a full queue is dropped, so each waits a little
// longer than the one before, up to a tenth of a second.
template <typename PipeReader>
bool ProbeThrough(Log& log, int feed, Route route, PipeReader& reader) {
  for (int probe = 0; probe < 200; ++probe) {
    std::string line = log.Make(route, kHeldLine - 2);
    if (!Feed(feed, line)) return false;
    // The waits are 5, 10, 20, 40 and 80 ms, then 100 ms for the rest, passed on in seconds.
    if (reader.ReadUntil(line, std::min(5 << std::min(probe, 5), 100) / 1000.0)) return true;
  }
  return false;
}

}  // namespace

// Fills, in order, the kernel's buffer, the writer's blocked write and the queue, and then reads
// to see which lines survived. If the kernel takes 10 lines, places 0 to 9 are there, 10 is in the
// write and 11 to 42 are in the queue, so 43 lines should arrive. A round that cannot tell a short
// queue from a slow writer is repeated.
void HoldAReader(Log& log, int feed, ConsoleWatcher& console, HeldFigures& figures) {
  int measured = LinesTheKernelTakes(std::string(kHeldLine, 'x'));
  ASSERT_GT(measured, 0);
  std::size_t& kernelLines = figures.kernelLines;
  kernelLines = static_cast<std::size_t>(measured);
  Harness::SocketReader reader;
  ASSERT_TRUE(reader.Connect(kPipeNames[kSmtp]));
  ASSERT_TRUE(ProbeThrough(log, feed, kSmtp, reader)) << "no probe reached the held reader";
  for (figures.rounds = 1; figures.rounds <= kHeldRounds; ++figures.rounds) {
    reader.data.clear();
    std::unordered_map<std::string, std::size_t> fed;  // line to its place in the round
    auto offer = [&](std::size_t place) {
      std::string line = log.Make(kSmtp, kHeldLine - 2);
      fed[line] = place;
      return line;
    };
    // The next line is fed only when the one before is in the kernel, so none piles up in the
    // queue during this phase.
    for (std::size_t n = 1; n <= kernelLines; ++n) {
      ASSERT_TRUE(Feed(feed, offer(n - 1)));
      ASSERT_TRUE(WaitUntil([&] { return reader.Unread() >= n * kHeldLine; }))
          << "the kernel never held line " << n;
      ASSERT_EQ(reader.Unread(), n * kHeldLine) << "the kernel took more than line " << n;
    }
    for (std::size_t n = 0; n <= kHeldOffered; ++n) {
      std::string line = offer(kernelLines + n);
      // The marker follows the line in the log, so once it shows on the console, splitlog has
      // dealt with the line before it.
      std::string marker = log.Make(kConsole, 40);
      ASSERT_TRUE(Feed(feed, line + marker));
      ASSERT_TRUE(console.WaitFor(OnConsole(marker))) << "splitlog did not take line " << n;
    }
    ASSERT_EQ(reader.Unread(), kernelLines * kHeldLine)
        << "the kernel holds other than the " << kernelLines << " lines measured";
    ASSERT_TRUE(ProbeThrough(log, feed, kSmtp, reader)) << "no probe came after the held lines";

    // The places of the round's lines that arrived, in the order they came.
    std::vector<std::size_t> got;
    // The lines made for this pipe here are all 60 characters long, so the data splits at fixed
    // steps. Probes are not in `fed` and are passed over.
    for (std::size_t at = 0; at + kHeldLine <= reader.data.size(); at += kHeldLine) {
      auto found = fed.find(reader.data.substr(at, kHeldLine));
      if (found != fed.end()) got.push_back(found->second);
    }
    std::size_t held = kernelLines + 1;  // in the kernel and in the blocked write
    std::vector<std::size_t> first(held + kQueueSlots);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = i;
    // The writer took its line only after the queue had filled. In the example with 10 kernel
    // lines, place 42 is then dropped and a later line gets the slot that comes free, which still
    // shows 32 slots.
    bool late = got.size() == held + kQueueSlots &&
                std::equal(first.begin(), first.end() - 1, got.begin()) &&
                got.back() > first.back();
    if (got == first || late) {
      figures.late = late;
      figures.exact = true;
      return;
    }
    // One line short, places 0 to 41 in the example: either the queue holds 31, or the writer had
    // not taken its line while the others came. Another round may decide it.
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

namespace {

constexpr int kHandovers = 2;  // SMTP, then POP
// Lines for the pipe after the new reader came: fewer than its queue holds,
// so that none is dropped however late the reader reads.
constexpr std::size_t kHandoverLines = 24;

}  // namespace

// Checks that a new reader gets in after the old one has left, although no line is fed that could
// show the writer that its reader is gone. The probe before the change shows that the first reader
// was truly connected.
void HandOverQuietPipes(Log& log, int feed, HandoverFigures& figures) {
  for (figures.rounds = 0; figures.rounds < kHandovers; ++figures.rounds) {
    Route route = figures.rounds % 2 == 0 ? kSmtp : kPop;
    const char* name = kPipeNames[route];
    Harness::PipeClient leaving;
    ASSERT_EQ(leaving.OpenWhenFree(name), NO_ERROR) << "the first reader of " << name;
    ASSERT_TRUE(ProbeThrough(log, feed, route, leaving))
        << "no probe reached the first reader of " << name;

    // Nothing is fed from here until the new reader is in.
    leaving.Close();
    Clock::time_point left = Clock::now();
    Harness::PipeClient coming;
    ASSERT_EQ(coming.OpenWhenFree(name), NO_ERROR)
        << "the next reader of " << name << " was kept out of a quiet pipe";
    figures.slowestMs = std::max(figures.slowestMs, MillisecondsSince(left));
    // The writer must be connected to the new reader before the counted lines are fed, or the
    // first of them could be dropped.
    ASSERT_TRUE(ProbeThrough(log, feed, route, coming))
        << "no probe reached the next reader of " << name;

    // Lines for the pipe with console lines between them, fed at once.
    coming.data.clear();
    std::string bytes;
    std::string expected;
    for (std::size_t n = 0; n < kHandoverLines; ++n) {
      bytes += log.Next(false, route);
      // Taken from the model and not from the fed line, as an over-long line arrives cut to 126
      // characters and CR LF.
      expected += log.items[route].back().text;
      // Adds 8 console lines among the 24; they leave the pipe's items alone, so the last item is
      // still the last line to wait for.
      if (n % 3 == 2) bytes += log.Next(false, kConsole);
    }
    ASSERT_TRUE(Feed(feed, bytes));
    ASSERT_TRUE(coming.ReadUntil(log.items[route].back().text))
        << "the next reader of " << name << " got " << testing::PrintToString(coming.data) << " of "
        << testing::PrintToString(expected);
    EXPECT_EQ(coming.data, expected) << "the next reader of " << name;
  }
}

}  // namespace Soak
