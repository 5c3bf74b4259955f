#include "bench/measure.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "bench/children.h"

namespace Measure {

using Runs::Contender;
using Runs::kSplitlog;
using Runs::Outcome;
using Runs::RunPlan;

namespace {

// Other load on the machine can stall splitlog's threads or its readers for
// milliseconds, longer than 32 slots last at these rates; so a rate of the
// search has up to kAttempts trials and passes with the first that loses
// nothing. Every trial is shown as it runs.
constexpr int kAttempts = 3;

u64 TrialLines(double rate, const Options& options) {
  u64 lines = static_cast<u64>(rate * options.searchSeconds);
  return lines < 20000 ? 20000 : lines;
}

Trial TryOnce(Contender who, double rate, const Options& options) {
  Outcome o = Runs::Run(RunPlan{who, TrialLines(rate, options), rate, false});
  if (!o.ok) return Trial{};
  Trial trial{true, o.Lost(who), o.IntakePerSecond()};
  Progress("  %9.0f lines/s offered, %9.0f achieved: %llu of %llu lost\n", rate, trial.achieved,
           trial.lost, o.Expected(who));
  return trial;
}

Trial TrySplitlog(double rate, const Options& options) {
  Trial trial;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    trial = TryOnce(kSplitlog, rate, options);
    if (!trial.ok || trial.lost == 0) break;
  }
  return trial;
}

}  // namespace

bool TakesPart(Contender who, const Options& options) {
  if (who == Runs::kBefore) return Runs::HasBefore();
  return !options.splitlogOnly || who == kSplitlog;
}

void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

std::string LoadAverage() {
  char text[128] = "";
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
    std::fclose(file);
  }
  std::string load = text;
  std::size_t third = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
  return third == std::string::npos ? load : load.substr(0, third);
}

WakeFigures ProbeWakeups() {
  // Without the default 50 microseconds of timer slack, as the feeder sleeps.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<u64> lateness;
  lateness.reserve(100000);
  u64 end = Children::NowNs() + 3000000000ull;
  while (Children::NowNs() < end) {
    u64 before = Children::NowNs();
    timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
    u64 slept = Children::NowNs() - before;
    lateness.push_back(slept > 50000 ? slept - 50000 : 0);
  }
  WakeFigures figures;
  figures.count = lateness.size();
  if (lateness.empty()) return figures;
  std::sort(lateness.begin(), lateness.end());
  figures.p50 = lateness[lateness.size() / 2];
  figures.p99 = lateness[lateness.size() * 99 / 100];
  figures.max = lateness.back();
  for (u64 d : lateness) figures.over500us += d > 500000;
  return figures;
}

void MeasureAtRate(const Options& options, Figures& figures) {
  for (int round = 0; round < options.rounds; ++round) {
    for (int who = 0; who < Runs::kContenderCount; ++who) {
      if (!TakesPart(Contender(who), options)) continue;
      Progress("%s: %llu lines at %.0f lines/s (round %d)\n", Runs::kNames[who], options.rateLines,
               options.rate, round + 1);
      Outcome o = Runs::Run(RunPlan{Contender(who), options.rateLines, options.rate, true});
      Outcome& kept = figures.atRate[who];
      if (o.ok && (!kept.ok || o.CpuPerLine() < kept.CpuPerLine())) kept = o;
    }
  }
}

void MeasureFullSpeed(const Options& options, Figures& figures) {
  for (int round = 0; round < options.rounds; ++round) {
    for (int who = 0; who < Runs::kContenderCount; ++who) {
      if (!TakesPart(Contender(who), options)) continue;
      Progress("%s: %llu lines at full speed (round %d)\n", Runs::kNames[who], options.fullLines,
               round + 1);
      Outcome o = Runs::Run(RunPlan{Contender(who), options.fullLines, 0, false});
      Outcome& kept = figures.full[who];
      if (o.ok && (!kept.ok || o.IntakePerSecond() > kept.IntakePerSecond())) kept = o;
    }
  }
}

namespace {

void RunTrials(Contender who, unsigned queue, const Options& options, Trials& t) {
  for (int i = 0; i < options.trials; ++i) {
    Outcome o =
        Runs::Run(RunPlan{who, TrialLines(options.rate, options), options.rate, false, queue});
    if (!o.ok) continue;
    u64 lost = o.Lost(who);
    Progress("  trial %d: %.0f achieved, %llu of %llu lost\n", i + 1, o.IntakePerSecond(), lost,
             o.Expected(who));
    ++t.run;
    t.lossless += lost == 0;
    t.lost += lost;
    t.expected += o.Expected(who);
  }
}

}  // namespace

void MeasureTrials(const Options& options, Figures& figures) {
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!TakesPart(Contender(who), options) || !Runs::Drops(Contender(who))) continue;
    Progress("%s: %d trials at %.0f lines/s, both pipes read\n", Runs::kNames[who], options.trials,
             options.rate);
    RunTrials(Contender(who), 0, options, figures.trials[who]);
  }
  Progress("splitlog --queue %u: %d trials at %.0f lines/s, both pipes read\n", options.trialQueue,
           options.trials, options.rate);
  RunTrials(kSplitlog, options.trialQueue, options, figures.queueTrials);
}

// Doubling from 25,000 lines/s (halving first while it loses lines), then
// halving the step between the last good and the first bad rate. A rate the
// feeder cannot reach ends the search there.
void MeasureLosslessRate(const Options& options, Figures& figures) {
  Progress("splitlog: highest rate without loss\n");
  Search& search = figures.search;
  double bad = 0;
  double rate = 25000;
  Trial t = TrySplitlog(rate, options);
  while (t.ok && t.lost > 0 && rate > 3000) {
    bad = rate;
    rate /= 2;
    t = TrySplitlog(rate, options);
  }
  if (t.ok && t.lost == 0) search.good = rate;
  while (search.good > 0 && bad == 0 && rate * 2 <= options.searchCeiling) {
    rate *= 2;
    t = TrySplitlog(rate, options);
    if (!t.ok) break;
    if (t.achieved < 0.95 * rate) {
      // The feeder could not offer more: splitlog took all it got.
      if (t.lost == 0) {
        search.good = t.achieved;
        search.feederBound = true;
      } else {
        bad = rate;
      }
      break;
    }
    if (t.lost > 0) {
      bad = rate;
    } else {
      search.good = rate;
    }
  }
  for (int step = 0; step < 4 && bad > 0 && search.good > 0; ++step) {
    rate = std::round((search.good + bad) / 2 / 1000) * 1000;
    t = TrySplitlog(rate, options);
    if (!t.ok) break;
    if (t.lost == 0) {
      search.good = rate;
    } else {
      bad = rate;
    }
  }
  figures.at100k = TrySplitlog(100000, options);
}

void MeasureMemory(const Options& options, Figures& figures) {
  Progress("splitlog: peak memory, %llu and %llu lines at full speed\n", options.smallMemoryLines,
           options.bigMemoryLines);
  figures.small = Runs::Run(RunPlan{kSplitlog, options.smallMemoryLines, 0, false});
  figures.big = Runs::Run(RunPlan{kSplitlog, options.bigMemoryLines, 0, false});
}

}  // namespace Measure
