#include "feedlog/pacer.h"

#include <cmath>
#include <thread>

namespace {

constexpr double kMinimumRate = 0.001;
constexpr double kNanosecondsPerSecond = 1e9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace Pacer {

// Signs, exponents, "inf" and "nan", which a library conversion would take,
// are no rate a user means.
bool ReadRate(const char* text, double& rate) {
  double value = 0;
  bool digits = false;
  const char* at = text;
  for (; IsDigit(*at); ++at, digits = true) value = value * 10 + (*at - '0');
  if (*at == '.') {
    double scale = 1;
    for (++at; IsDigit(*at); ++at, digits = true) value += (*at - '0') * (scale /= 10);
  }
  if (!digits || *at != '\0' || value < kMinimumRate) return false;
  rate = value;
  return true;
}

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
