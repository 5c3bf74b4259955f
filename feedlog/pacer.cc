#include "feedlog/pacer.h"

#include <cmath>
#include <thread>

namespace {

constexpr double kNanosecondsPerSecond = 1e9;

}  // namespace

namespace Pacer {

void Start(Pace& pace, double rate) {
  pace.on = rate > 0;
  // A rate too high for a whole nanosecond between ticks has none: its lines
  // still go a line at a time.
  if (pace.on) pace.interval = std::chrono::nanoseconds(std::llround(kNanosecondsPerSecond / rate));
}

bool IsOn(const Pace& pace) { return pace.on; }

void WaitForTick(Pace& pace) {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (!pace.started || now - pace.next > pace.interval) {
    pace.next = now;
    pace.started = true;
  }
  if (pace.next > now) std::this_thread::sleep_until(pace.next);
  pace.next += pace.interval;
}

}  // namespace Pacer
