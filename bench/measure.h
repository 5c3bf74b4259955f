#pragma once
#include <string>

#include "bench/runs.h"

// What bench_splitlog measures, phase by phase; bench/report.h prints it.
namespace Measure {

using Runs::u64;

struct Options {
  double rate = 50000;
  u64 rateLines = 250000;
  u64 fullLines = 1000000;
  u64 smallMemoryLines = 100000;
  u64 bigMemoryLines = 10000000;
  double searchSeconds = 2;  // the length of a trial
  double searchCeiling = 3200000;
  int rounds = 2;
  int trials = 10;             // splitlog's trials at `rate`, both pipes read
  unsigned trialQueue = 1024;  // and as many with splitlog --queue this long
  bool splitlogOnly = false;   // only splitlog's runs at the rate and at full speed
  std::string before;          // an older splitlog binary to run beside today's
};

// A splitlog run with both pipes read and counted: lines lost and the rate
// the feeder achieved.
struct Trial {
  bool ok = false;
  u64 lost = 0;
  double achieved = 0;
};

// `count` trials at one rate, each counted on its own.
struct Trials {
  int run = 0;       // trials that ended well
  int lossless = 0;  // of those, the ones that lost no line
  u64 lost = 0;      // lines lost in all of them
  u64 expected = 0;  // lines that should have reached the readers in all of them
};

// The highest offered rate at which splitlog loses no line.
struct Search {
  double good = 0;           // 0: none found
  bool feederBound = false;  // the feeder could offer no more, and splitlog took it all
};

// How late this machine runs a thread whose sleep has ended: every hand-off
// in the pipelines wakes a sleeping thread, so this is the floor under the
// delays of the table, and its tail is what can overrun 32 slots.
struct WakeFigures {
  u64 p50 = 0, p99 = 0, max = 0, count = 0, over500us = 0;
};

struct Figures {
  std::string loadBefore, loadAfter;
  WakeFigures wake;
  Runs::Outcome atRate[Runs::kContenderCount];  // the cheapest of `rounds`, POP by drainlog
  Runs::Outcome full[Runs::kContenderCount];    // the fastest of `rounds`, both pipes counted
  Trials trials[Runs::kContenderCount];         // for the contenders that drop lines
  Trials queueTrials;                           // splitlog with --queue trialQueue
  Search search;
  Trial at100k;
  Runs::Outcome small, big;  // splitlog's peak memory for few and many lines
};

// Whether a contender takes part in this run.
bool TakesPart(Runs::Contender who, const Options& options);

// A progress line on standard error.
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The machine's load average: other work on it shows in the delays and losses.
std::string LoadAverage();
// A thread sleeps 50 microseconds at a time for three seconds.
WakeFigures ProbeWakeups();

// Each contender at `rate`, `rounds` times in turn with the others; the
// cheapest run of each is kept, as other load only ever adds CPU time.
void MeasureAtRate(const Options& options, Figures& figures);
// Each contender with the feeder writing as fast as it is let, `rounds`
// times in turn with the others; the run that took in most is kept, as other
// load only ever slows a run down.
void MeasureFullSpeed(const Options& options, Figures& figures);
// splitlog's (and the older binary's) trials at `rate`, and splitlog's with
// a longer queue.
void MeasureTrials(const Options& options, Figures& figures);
// splitlog's highest lossless rate, and a trial at 100,000 lines/s.
void MeasureLosslessRate(const Options& options, Figures& figures);
// splitlog's peak memory at full speed for few and for many lines.
void MeasureMemory(const Options& options, Figures& figures);

}  // namespace Measure
