#pragma once
#include <chrono>

// The pace of --rate N: a line a tick on a steady clock of N ticks a second.
// A line late by less than a tick keeps the clock, so the rate holds on
// average; a longer wait (for input or a reader) restarts the clock rather
// than make up the ticks in a burst the readers might not keep up with.
struct Pace {
  bool on = false;
  std::chrono::nanoseconds interval{0};
  std::chrono::steady_clock::time_point next;
  bool started = false;
};

namespace Pacer {

// The slowest pace, in lines a second.
constexpr double kMinimumRate = 0.001;

// A rate of 0 is no pace at all.
void Start(Pace& pace, double rate);
bool IsOn(const Pace& pace);

// Waits for the next tick, at once for the first.
void WaitForTick(Pace& pace);

}  // namespace Pacer
