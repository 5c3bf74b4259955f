/*
 * Runs the benchmark's phases: every measuring function builds RunPlans from the options, passes
 * them to Runs::Run and stores the results in its own members of Figures, reading nothing that
 * another phase has stored. Where a phase has rounds, the contenders are the inner loop, so a
 * spell of other load falls on several of them and not on all the rounds of one. The runs at a
 * rate keep the cheapest good one, those at full speed the one with the highest intake. Progress
 * goes to standard error, apart from the report on standard output.
 */
#include "bench/measure.h"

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
// milliseconds, longer than a default queue lasts at these rates; so a rate of the
// search has up to kAttempts trials and passes with the first that loses
// nothing. Every trial is shown as it runs.
constexpr int kAttempts = 3;

// Long enough to last searchSeconds, but never under 20,000 lines: at 2 s, 50,000 lines/s gives
// 100,000 lines, while 3,125 lines/s would give 6,250 and is raised to 20,000, which lasts 6.4 s.
u64 TrialLines(double rate, const Options& options) {
  u64 lines = static_cast<u64>(rate * options.searchSeconds);
  return lines < 20000 ? 20000 : lines;
}

// A failed run comes back with ok false and lost 0, so callers must test ok before they take a
// zero as lossless.
Trial TryOnce(Contender who, double rate, const Options& options) {
  Outcome o = Runs::Run(RunPlan{who, TrialLines(rate, options), rate, false});
  if (!o.ok) return Trial{};
  Trial trial{true, o.Lost(who), o.IntakePerSecond()};
  Progress("  %9.0f lines/s offered, %9.0f achieved: %llu of %llu lost\n", rate, trial.achieved,
           trial.lost, o.Expected(who));
  return trial;
}

// Returns the last trial made, not the best: losses of 40, 7 and 12 give 12. A failed run ends the
// attempts at once and hides the trials before it.
Trial TrySplitlog(double rate, const Options& options) {
  Trial trial;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    trial = TryOnce(kSplitlog, rate, options);
    if (!trial.ok || trial.lost == 0) break;
  }
  return trial;
}

}  // namespace

// The older binary takes part whenever there is one, even under splitlogOnly.
bool TakesPart(Contender who, const Options& options) {
  if (who == Runs::kBefore) return Runs::HasBefore();
  if (who == Runs::kSplitlogQueue) return Runs::TakesQueue() && !options.splitlogOnly;
  return !options.splitlogOnly || who == kSplitlog;
}

void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

namespace {

void MeasureRate(const Options& options, double rate, u64 lines, bool everyone,
                 Outcome (&kept)[Runs::kContenderCount]) {
  for (int round = 0; round < options.rounds; ++round) {
    for (int who = 0; who < Runs::kContenderCount; ++who) {
      if (!TakesPart(Contender(who), options)) continue;
      if (!everyone && !Runs::SplitlogOrFloor(Contender(who))) continue;
      Progress("%s: %llu lines at %.0f lines/s (round %d)\n", Runs::kNames[who], lines, rate,
               round + 1);
      RunPlan plan{Contender(who), lines, rate, true};
      // The probe's figures travel in the Outcome, so the run that is kept carries the state of
      // the machine just before it.
      plan.probe = true;
      Outcome o = Runs::Run(plan);
      if (o.ok)
        Progress("  CPU %.3f us/line, wake-up p50 %.1f p99 %.1f us, load %s to %s, others %.1f\n",
                 o.CpuPerLine() * 1e6, o.probe.wakeP50 / 1e3, o.probe.wakeP99 / 1e3,
                 o.loadStart.c_str(), o.loadEnd.c_str(), o.othersBusy);
      // The whole Outcome is replaced, so delays and memory belong to the cheapest run and are not
      // the best of their own kind.
      if (o.ok && (!kept[who].ok || o.CpuPerLine() < kept[who].CpuPerLine())) kept[who] = o;
    }
  }
}

}  // namespace

void MeasureAtRate(const Options& options, Figures& figures) {
  MeasureRate(options, options.rate, options.rateLines, true, figures.atRate);
  if (!options.splitlogOnly)
    MeasureRate(options, options.highRate, options.HighRateLines(), false, figures.atHighRate);
}

// These runs stand apart from the timed ones, so that the cost of counting does not enter the CPU
// figures.
void MeasureCalls(const Options& options, Figures& figures) {
  if (!Runs::CountsCalls()) {
    Progress("system calls: perf stat cannot count them here\n");
    return;
  }
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!TakesPart(Contender(who), options)) continue;
    Progress("%s: %llu lines at %.0f lines/s under perf stat\n", Runs::kNames[who],
             options.rateLines, options.rate);
    RunPlan plan{Contender(who), options.rateLines, options.rate, true};
    plan.countCalls = true;
    figures.calls[who] = Runs::Run(plan);
  }
}

void MeasureFullSpeed(const Options& options, Figures& figures) {
  for (int round = 0; round < options.rounds; ++round) {
    for (int who = 0; who < Runs::kContenderCount; ++who) {
      if (!TakesPart(Contender(who), options)) continue;
      Progress("%s: %llu lines at full speed (round %d)\n", Runs::kNames[who], options.fullLines,
               round + 1);
      // A rate of 0 lets the feeder write unpaced.
      Outcome o = Runs::Run(RunPlan{Contender(who), options.fullLines, 0, false});
      Outcome& kept = figures.full[who];
      if (o.ok && (!kept.ok || o.IntakePerSecond() > kept.IntakePerSecond())) kept = o;
    }
  }
}

void MeasureTrials(const Options& options, Figures& figures) {
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!TakesPart(Contender(who), options) || !Runs::Drops(Contender(who))) continue;
    Progress("%s: %d trials at %.0f lines/s, both pipes read\n", Runs::kNames[who], options.trials,
             options.rate);
    Trials& t = figures.trials[who];
    for (int i = 0; i < options.trials; ++i) {
      Outcome o = Runs::Run(
          RunPlan{Contender(who), TrialLines(options.rate, options), options.rate, false});
      // A failed trial is left out of t.run, so fewer runs than options.trials can be reported.
      if (!o.ok) continue;
      u64 lost = o.Lost(Contender(who));
      Progress("  trial %d: %.0f achieved, %llu of %llu lost\n", i + 1, o.IntakePerSecond(), lost,
               o.Expected(Contender(who)));
      ++t.run;
      t.lossless += lost == 0;
      t.lost += lost;
      t.expected += o.Expected(Contender(who));
    }
  }
}

// Doubling from 25,000 lines/s (halving first while it loses lines), then
// halving the step between the last good and the first bad rate. A rate the
// feeder cannot reach ends the search there.
void MeasureLosslessRate(const Options& options, Figures& figures) {
  Progress("splitlog: highest rate without loss\n");
  Search& search = figures.search;
  // While bad is 0, no losing rate is known; a good of 0 likewise means no lossless one.
  double bad = 0;
  double rate = 25000;
  Trial t = TrySplitlog(rate, options);
  // The lowest rate tried is 1,562.5, since 3,125 is still above 3,000. If that loses too, good
  // stays 0 and both loops below are skipped.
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
    // At 800,000 offered, less than 760,000 achieved ends the doubling. Without loss bad stays 0,
    // so no halving follows.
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
  // Between 200,000 and 400,000 this tries 300,000; if that loses, 250,000; if that holds,
  // 275,000; each rate is rounded to whole thousands.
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
  // Made whatever the search found, with the same limit of attempts.
  figures.at100k = TrySplitlog(100000, options);
}

void MeasureMemory(const Options& options, Figures& figures) {
  Progress("splitlog: peak memory, %llu and %llu lines at full speed\n", options.smallMemoryLines,
           options.bigMemoryLines);
  figures.small = Runs::Run(RunPlan{kSplitlog, options.smallMemoryLines, 0, false});
  figures.big = Runs::Run(RunPlan{kSplitlog, options.bigMemoryLines, 0, false});
}

}  // namespace Measure
