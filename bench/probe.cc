// bench_probe: how late this machine wakes a sleeping process, measured just
// before a contender's run. For a second, a waker sleeps 1 ms, notes how late
// its timer woke it, stamps the clock and writes the stamp into a pipe; a
// sleeper blocked on the pipe reads it and notes how long the wake-up took.
// Every hand-off of every pipeline is such a wake-up of a sleeping thread
// (splitlog's, the readers', awk's), so the sleeper's figures are the floor
// under the delays of the run, and their tail is what a queue must outlast.
// The figures go to standard output as key=value pairs.
//
//   bench_probe [--seconds S]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_log.h"

namespace {

constexpr std::uint64_t kSleepNs = 1000000;

struct Spread {
  std::uint64_t p50 = 0, p99 = 0, max = 0, count = 0;
};

Spread SpreadOf(std::vector<std::uint64_t>& ns) {
  Spread s;
  s.count = ns.size();
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  s.p50 = ns[ns.size() / 2];
  s.p99 = ns[ns.size() * 99 / 100];
  s.max = ns.back();
  return s;
}

void Print(const char* prefix, const Spread& s) {
  std::printf("%s_p50_ns=%llu %s_p99_ns=%llu %s_max_ns=%llu %s_count=%llu\n", prefix,
              static_cast<unsigned long long>(s.p50), prefix,
              static_cast<unsigned long long>(s.p99), prefix,
              static_cast<unsigned long long>(s.max), prefix,
              static_cast<unsigned long long>(s.count));
  std::fflush(stdout);
}

// The sleeper: every stamp read gives one wake-up's latency.
void Sleep(int fd) {
  std::vector<std::uint64_t> wakes;
  wakes.reserve(4096);
  std::uint64_t stamp;
  for (;;) {
    ssize_t n = read(fd, &stamp, sizeof stamp);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof stamp)) break;
    std::uint64_t now = BenchLog::MonotonicNanoseconds();
    wakes.push_back(now > stamp ? now - stamp : 0);
  }
  Print("wake", SpreadOf(wakes));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::strtod(argv[2], nullptr);
  if ((argc != 1 && argc != 3) || seconds <= 0) {
    std::fprintf(stderr, "usage: bench_probe [--seconds S]\n");
    return 2;
  }
  int link[2];
  if (pipe(link) != 0) return 1;
  pid_t sleeper = fork();
  if (sleeper < 0) return 1;
  if (sleeper == 0) {
    close(link[1]);
    Sleep(link[0]);
    return 0;
  }
  close(link[0]);
  // The timer is measured, not its slack (50 us by default).
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<std::uint64_t> timer;
  timer.reserve(4096);
  std::uint64_t end = BenchLog::MonotonicNanoseconds() + static_cast<std::uint64_t>(seconds * 1e9);
  for (;;) {
    std::uint64_t before = BenchLog::MonotonicNanoseconds();
    if (before >= end) break;
    timespec pause{0, static_cast<long>(kSleepNs)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    std::uint64_t slept = BenchLog::MonotonicNanoseconds() - before;
    timer.push_back(slept > kSleepNs ? slept - kSleepNs : 0);
    std::uint64_t stamp = BenchLog::MonotonicNanoseconds();
    if (write(link[1], &stamp, sizeof stamp) != static_cast<ssize_t>(sizeof stamp)) break;
  }
  close(link[1]);
  waitpid(sleeper, nullptr, 0);
  Print("timer", SpreadOf(timer));
  return 0;
}
