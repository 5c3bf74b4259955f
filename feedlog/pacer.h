#pragma once
#include <chrono>

// The pace of --rate N: lines go out on a steady clock of N ticks a second,
// a line a tick, so line k of a run goes out no sooner than k/N seconds after
// the first. A line late by less than a tick (a sleep that overran) keeps the
// clock, so the rate holds on average; a longer wait, for input or for a
// reader, starts the clock again from then rather than making up the lost
// ticks with a burst the readers might not keep up with.
struct Pace {
  bool on = false;
  std::chrono::nanoseconds interval{0};
  std::chrono::steady_clock::time_point next;
  bool started = false;
};

namespace Pacer {

// A rate is digits with an optional fraction ("20", "2.5", ".5"), in lines a
// second, at least 0.001 (a line every 1000 seconds). False for anything
// else, which leaves `rate` alone.
bool ReadRate(const char* text, double& rate);

// A rate of 0 is no pace at all.
void Start(Pace& pace, double rate);
bool IsOn(const Pace& pace);

// Waits for the next tick, at once for the first.
void WaitForTick(Pace& pace);

}  // namespace Pacer
