// bench_feeder: writes the generated log one line per write, at a set rate,
// stamping each line with the monotonic clock just before its write. It
// serves "\PIPE\<name>" itself, as the mail server (and feedlog) would, or
// writes to standard output for the peers' pipelines. Its figures go to
// standard error as one line of key=value pairs.
//
//   bench_feeder (--pipe NAME | --stdout) --lines N [--rate R] [--linger MS]
//
// A rate of 0 writes as fast as the reader takes the lines. The schedule is
// open-loop: a write that blocks makes the following lines late, and they go
// out back to back until the schedule is caught up.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_log.h"
#include "platform/pipes.h"
#include "platform/process.h"

namespace {

constexpr std::uint64_t kSpinWindow = 60000;  // ns before a due time spent spinning

struct Options {
  const char* pipeName = nullptr;
  bool toStdout = false;
  std::uint64_t lines = 0;
  double rate = 0;
  unsigned lingerMs = 300;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(arg, "--stdout") == 0) {
      options.toStdout = true;
    } else if (value != nullptr && std::strcmp(arg, "--pipe") == 0) {
      options.pipeName = value;
      ++i;
    } else if (value != nullptr && std::strcmp(arg, "--lines") == 0) {
      options.lines = std::strtoull(value, nullptr, 10);
      ++i;
    } else if (value != nullptr && std::strcmp(arg, "--rate") == 0) {
      options.rate = std::strtod(value, nullptr);
      ++i;
    } else if (value != nullptr && std::strcmp(arg, "--linger") == 0) {
      options.lingerMs = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
      ++i;
    } else {
      return false;
    }
  }
  return options.lines > 0 && (options.toStdout != (options.pipeName != nullptr));
}

void SleepUntil(std::uint64_t nanoseconds) {
  timespec at{static_cast<time_t>(nanoseconds / 1000000000ull),
              static_cast<long>(nanoseconds % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Sleeps through most of the wait and spins through its end, so that lines
// 20 microseconds apart still go out on time. The feeder has a processor of
// its own (bench_splitlog sees to it), so the spinning holds up no contender.
void WaitUntil(std::uint64_t due) {
  std::uint64_t now = BenchLog::MonotonicNanoseconds();
  if (now + kSpinWindow < due) SleepUntil(due - kSpinWindow);
  while (BenchLog::MonotonicNanoseconds() < due) {
  }
}

bool WriteAllStdout(const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_feeder (--pipe NAME | --stdout) --lines N [--rate R] "
                 "[--linger MS]\n");
    return 2;
  }
  Process::Start(argc, argv);
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  HPIPE pipe = 0;
  if (options.pipeName != nullptr) {
    char path[256];
    std::snprintf(path, sizeof path, "\\PIPE\\%s", options.pipeName);
    APIRET rc = DosCreateNPipe(path, &pipe, NP_ACCESS_OUTBOUND,
                               NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | 1, 0, 4096, 0);
    if (rc != NO_ERROR) {
      std::fprintf(stderr, "bench_feeder: cannot create %s: error %u\n", path, rc);
      return 1;
    }
    rc = DosConnectNPipe(pipe);
    if (rc != NO_ERROR) {
      std::fprintf(stderr, "bench_feeder: no reader for %s: error %u\n", path, rc);
      return 1;
    }
  }

  std::uint64_t counts[3] = {0, 0, 0};
  std::uint64_t sent = 0;
  std::uint64_t interval = options.rate > 0 ? static_cast<std::uint64_t>(1e9 / options.rate) : 0;
  std::uint64_t first = BenchLog::MonotonicNanoseconds();
  std::uint64_t last = first;
  char line[BenchLog::kMaxLine];
  bool failed = false;
  for (std::uint64_t i = 0; i < options.lines && !failed; ++i) {
    BenchLog::Kind kind;
    std::size_t length = BenchLog::MakeLine(i, line, &kind);
    if (interval > 0) WaitUntil(first + i * interval);
    last = BenchLog::MonotonicNanoseconds();
    BenchLog::Stamp(line, last);
    if (options.toStdout) {
      failed = !WriteAllStdout(line, length);
    } else {
      std::uint32_t written = 0;
      failed = DosWrite(pipe, line, static_cast<std::uint32_t>(length), &written) != NO_ERROR;
    }
    if (!failed) {
      ++counts[kind];
      ++sent;
    }
  }

  if (options.toStdout) {
    close(STDOUT_FILENO);
  } else {
    // The pause lets an older splitlog, which left unwritten what was still
    // queued at the end of its input, pass on the last lines too.
    SleepUntil(BenchLog::MonotonicNanoseconds() + options.lingerMs * 1000000ull);
    DosClose(pipe);
  }
  std::fprintf(stderr, "sent=%llu smtp=%llu pop=%llu other=%llu first_ns=%llu last_ns=%llu\n",
               static_cast<unsigned long long>(sent), static_cast<unsigned long long>(counts[0]),
               static_cast<unsigned long long>(counts[1]),
               static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(first),
               static_cast<unsigned long long>(last));
  return failed ? 1 : 0;
}
