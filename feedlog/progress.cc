#include "feedlog/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/fixed_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kShowEvery = std::chrono::milliseconds(250);
// Too short a time gives a rate that says nothing.
constexpr double kRateAfterSeconds = 1.0;

bool shown = false;
// Set while a line is on the terminal without its end; read by EndOnBreak,
// which may run in a signal handler, hence lock-free.
std::atomic<bool> unended{false};
static_assert(std::atomic<bool>::is_always_lock_free);
bool waitingShown = false;
// Set when the line tells of a reader's coming, so that the first line fed
// to it shows at once too.
bool connectedShown = false;
std::int64_t size = -1;   // of a regular file as input
std::int64_t offset = 0;  // in it, of the next byte to pass on
std::int64_t startOffset = 0;
// Read by WriteStatus too, which runs in a signal handler, hence lock-free.
std::atomic<std::uint64_t> lines{0};
std::atomic<std::uint64_t> readersServed{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
// The rate counts the lines fed after the first moment of feeding, since
// those of that moment took no time.
std::uint64_t linesAtStart = 0;
bool feeding = false;
Clock::time_point start;
Clock::time_point lastShown;
std::size_t lastLength = 0;

// A CR, the text, and blanks over what is left of the text before.
void Show(const char* text) {
  char line[256];
  std::size_t length = std::strlen(text);
  std::size_t blanks = lastLength > length ? lastLength - length : 0;
  int used = std::snprintf(line, sizeof line, "\r%s%*s", text, static_cast<int>(blanks), "");
  // Set before the line goes out, so that a status written meanwhile starts
  // a line of its own.
  unended = true;
  if (used > 0) std::fwrite(line, 1, static_cast<std::size_t>(used), stderr);
  lastLength = length;
  lastShown = Clock::now();
}

// "M:SS", or "H:MM:SS" from an hour up.
void Duration(double seconds, char* out, std::size_t size) {
  long whole = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
  if (whole >= 3600) {
    std::snprintf(out, size, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(out, size, "%ld:%02ld", whole / 60, whole % 60);
  }
}

const char* Lines(std::uint64_t count) { return count == 1 ? "line" : "lines"; }

void ShowFigures(bool final) {
  double seconds = feeding ? std::chrono::duration<double>(Clock::now() - start).count() : 0;
  unsigned long long count = lines;
  double rate = seconds > 0 ? (lines - linesAtStart) / seconds : 0;
  char text[160];
  char time[32];
  if (final) {
    Duration(seconds, time, sizeof time);
    int used =
        std::snprintf(text, sizeof text, "feedlog: %llu %s fed in %s", count, Lines(count), time);
    if (seconds > 0 && used > 0)
      std::snprintf(text + used, sizeof text - used, ", %.1f lines a second", rate);
  } else if (seconds < kRateAfterSeconds) {
    std::snprintf(text, sizeof text, "feedlog: %llu %s fed", count, Lines(count));
  } else {
    int used = std::snprintf(text, sizeof text, "feedlog: %llu %s fed, %.1f lines a second", count,
                             Lines(count), rate);
    std::int64_t done = offset - startOffset;
    if (size >= 0 && done > 0 && used > 0) {
      double left = size > offset ? seconds * static_cast<double>(size - offset) / done : 0;
      Duration(left, time, sizeof time);
      std::snprintf(text + used, sizeof text - used, ", %s left", time);
    }
  }
  Show(text);
  waitingShown = false;
  connectedShown = false;
}

}  // namespace

namespace Progress {

bool Start() {
  shown = isatty(STDERR_FILENO) == 1;
  struct stat status;
  if (shown && fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0) {
      size = status.st_size;
      offset = startOffset = at;
    }
  }
  return shown;
}

void Waiting() {
  if (!shown) return;
  char text[96];
  unsigned long long count = lines;
  std::snprintf(text, sizeof text, "feedlog: %llu %s fed, waiting for a reader", count,
                Lines(count));
  Show(text);
  waitingShown = true;
}

void Connected() {
  readersServed.fetch_add(1);
  if (!shown || !waitingShown) return;
  ShowFigures(false);
  connectedShown = true;
}

void Fed(std::uint64_t count, std::uint64_t bytes) {
  lines += count;
  offset += static_cast<std::int64_t>(bytes);
  if (!feeding) {
    feeding = true;
    start = Clock::now();
    linesAtStart = lines;
  }
  if (shown && (waitingShown || connectedShown || Clock::now() - lastShown >= kShowEvery))
    ShowFigures(false);
}

void Finish() {
  if (!shown) return;
  ShowFigures(true);
  std::fputc('\n', stderr);
  unended = false;
}

// Built without allocation, since it is written from a signal handler.
void WriteStatus() {
  FixedText<96> text;
  auto count = [&](std::uint64_t n, const char* one, const char* many) {
    text.Put(n);
    text.Put(" ");
    text.Put(n == 1 ? one : many);
  };
  // A progress line that is shown is ended first: the status keeps it and
  // has a line of its own, and the progress goes on below it.
  if (unended.exchange(false)) text.Put("\n");
  text.Put("feedlog: ");
  count(lines.load(), "line", "lines");
  text.Put(" fed, ");
  count(readersServed.load(), "reader", "readers");
  text.Put(" served\n");
  Console::WriteErrorNoWait(text.text, text.used);
}

void EndOnBreak() {
  if (unended && write(STDERR_FILENO, "\n", 1) < 0) {
  }
}

}  // namespace Progress
