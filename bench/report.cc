#include "bench/report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace Report {

using Measure::Figures;
using Measure::Options;
using Runs::Contender;
using Runs::kNames;
using Runs::kSplitlog;
using Runs::Outcome;
using Runs::u64;

namespace {

// A full-speed intake that is lower by less than this share is within what
// runs of one and the same binary differ by.
constexpr double kIntakeNoise = 0.05;

std::string Cell(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Cell(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Ratio(double a, double b) {
  if (b <= 0 || a < 0) return "-";
  return Cell("%.2f", a / b);
}

double DroppedShare(const Outcome& o, Contender who) {
  return o.Expected(who) > 0 ? 100.0 * o.Lost(who) / o.Expected(who) : 0;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

void PrintAtRate(const Options& options, const Figures& figures) {
  const char* row = "%-18s %12s %10s %10s %10s %10s %10s %10s\n";
  std::printf(row, Cell("at %.0f lines/s", options.rate).c_str(), "CPU us/line", "delay p50",
              "delay p99", "delay max", "peak RSS", "dropped in",
              Cell("%d trials", options.trials).c_str());
  std::printf(row, "", "(s per 1M)", "us", "us", "us", "KB", "lines", "lossless");
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!Measure::TakesPart(Contender(who), options)) continue;
    const Outcome& r = figures.atRate[who];
    std::string cpu = "-", p50 = "-", p99 = "-", max = "-", rss = "-";
    if (r.ok) {
      cpu = Cell("%.3f", r.CpuPerLine() * 1e6);
      p50 = Cell("%.1f", r.smtpReader.p50 / 1e3);
      p99 = Cell("%.1f", r.smtpReader.p99 / 1e3);
      max = Cell("%.0f", r.smtpReader.max / 1e3);
      rss = Cell("%ld", r.peakKb);
    }
    std::string dropped = "blocks", lossless = "blocks";
    if (Runs::Drops(Contender(who))) {
      const Measure::Trials& t = figures.trials[who];
      dropped = Cell("%llu", t.lost);
      lossless = Cell("%d of %d", t.lossless, t.run);
    }
    std::printf(row, kNames[who], cpu.c_str(), p50.c_str(), p99.c_str(), max.c_str(), rss.c_str(),
                dropped.c_str(), lossless.c_str());
  }
  // splitlog with a longer queue is only tried, not timed.
  const Measure::Trials& q = figures.queueTrials;
  std::printf(row, Cell("  --queue %u", options.trialQueue).c_str(), "-", "-", "-", "-", "-",
              Cell("%llu", q.lost).c_str(), Cell("%d of %d", q.lossless, q.run).c_str());
}

void PrintFullSpeed(const Options& options, const Figures& figures) {
  const char* row = "%-18s %12s %12s %10s %15s\n";
  std::printf(row, "at full speed", "intake", "delivered", "dropped", "lossless up to");
  std::printf(row, "", "lines/s", "lines/s", "", "lines/s");
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!Measure::TakesPart(Contender(who), options)) continue;
    const Outcome& f = figures.full[who];
    bool drops = Runs::Drops(Contender(who));
    std::string intake = f.ok ? Cell("%.0f", f.IntakePerSecond()) : "-";
    std::string delivered = f.ok ? Cell("%.0f", f.DeliveredPerSecond()) : "-";
    std::string dropped = !drops ? "blocks"
                          : f.ok ? Cell("%.1f%%", DroppedShare(f, Contender(who)))
                                 : "-";
    const Measure::Search& search = figures.search;
    std::string lossless = !drops ? "blocks"
                           : who == kSplitlog && search.good > 0
                               ? Cell("%s%.0f", search.feederBound ? ">=" : "", search.good)
                               : "-";
    std::printf(row, kNames[who], intake.c_str(), delivered.c_str(), dropped.c_str(),
                lossless.c_str());
  }
}

}  // namespace

void PrintTables(const Options& options, const Figures& figures) {
  std::printf(
      "\nsplitlog beside its peers (same generated log; %.0f lines/s offered for CPU and delay, "
      "%llu lines;\ntrials of %llu lines; full speed %llu lines)\n"
      "load average before %s, after %s; %ld CPUs\n\n",
      options.rate, options.rateLines, static_cast<u64>(options.rate * options.searchSeconds),
      options.fullLines, figures.loadBefore.c_str(), figures.loadAfter.c_str(),
      sysconf(_SC_NPROCESSORS_ONLN));
  PrintAtRate(options, figures);
  std::printf("\n");
  PrintFullSpeed(options, figures);
}

void PrintRatios(const Figures& figures) {
  const char* row = "%-22s %9s %8s %8s %8s %10s %9s\n";
  std::printf("\n");
  std::printf(row, "splitlog ratio", "CPU/line", "p50", "p99", "intake", "delivered", "peak RSS");
  const Outcome& s = figures.atRate[kSplitlog];
  const Outcome& sf = figures.full[kSplitlog];
  for (int who = kSplitlog + 1; who < Runs::kContenderCount; ++who) {
    if (who == Runs::kBefore && !Runs::HasBefore()) continue;
    // The contenders with three readers are held to each other in the targets.
    if (who == Runs::kSplitlog3 || who == Runs::kRelay3) continue;
    const Outcome& r = figures.atRate[who];
    const Outcome& f = figures.full[who];
    bool both = s.ok && r.ok;
    bool bothFull = sf.ok && f.ok;
    std::printf(row, (std::string("to ") + kNames[who]).c_str(),
                both ? Ratio(s.CpuPerLine(), r.CpuPerLine()).c_str() : "-",
                both ? Ratio(s.smtpReader.p50, r.smtpReader.p50).c_str() : "-",
                both ? Ratio(s.smtpReader.p99, r.smtpReader.p99).c_str() : "-",
                bothFull ? Ratio(sf.IntakePerSecond(), f.IntakePerSecond()).c_str() : "-",
                bothFull ? Ratio(sf.DeliveredPerSecond(), f.DeliveredPerSecond()).c_str() : "-",
                both ? Ratio(s.peakKb, r.peakKb).c_str() : "-");
  }
}

void PrintSplitlogFigures(const Options& options, const Figures& figures) {
  const Outcome& s = figures.atRate[kSplitlog];
  std::printf("\n");
  if (s.ok)
    std::printf("splitlog at %.0f lines/s: %llu of %llu SMTP lines lost (POP read by drainlog)\n",
                options.rate, s.smtp - s.smtpReader.lines, s.smtp);
  const Measure::Trial& at100k = figures.at100k;
  if (at100k.ok)
    std::printf(
        "splitlog at 100000 lines/s offered (%.0f achieved), both pipes read: %llu lines "
        "lost\n",
        at100k.achieved, at100k.lost);
  if (figures.small.ok && figures.big.ok)
    std::printf("splitlog peak RSS at full speed: %llu lines %ld KB, %llu lines %ld KB\n",
                options.smallMemoryLines, figures.small.peakKb, options.bigMemoryLines,
                figures.big.peakKb);
  const Measure::WakeFigures& wake = figures.wake;
  std::printf(
      "this machine wakes a thread from a 50 us sleep late by: p50 %.1f us, p99 %.1f us, "
      "max %.1f us; %llu of %llu wake-ups over 500 us late\n",
      wake.p50 / 1e3, wake.p99 / 1e3, wake.max / 1e3, wake.over500us, wake.count);
}

void PrintTargets(const Options& options, const Figures& figures) {
  const Outcome& s = figures.atRate[kSplitlog];
  std::printf("\ntargets:\n");
  struct CpuTarget {
    Contender to;
    const char* what;
    double most;
  };
  const CpuTarget cpuTargets[] = {
      {Runs::kRelay, "the socket floor (relay)", 1.15},
      {Runs::kAwk, "awk on FIFOs", 2.0},
      {Runs::kSocatAwk, "the like-for-like peer (socat+awk)", 0.5},
  };
  for (const CpuTarget& t : cpuTargets) {
    const Outcome& r = figures.atRate[t.to];
    if (!s.ok || !r.ok) continue;
    double ratio = s.CpuPerLine() / r.CpuPerLine();
    std::printf("  CPU per line against %s, at most %.2f: %.2f  %s\n", t.what, t.most, ratio,
                Verdict(ratio <= t.most));
  }
  const Outcome& s3 = figures.atRate[Runs::kSplitlog3];
  const Outcome& r3 = figures.atRate[Runs::kRelay3];
  if (s3.ok && r3.ok) {
    double ratio = s3.CpuPerLine() / r3.CpuPerLine();
    std::printf(
        "  CPU per line with 3 SMTP readers against their floor (relay), at most 1.20: "
        "%.2f  %s\n",
        ratio, Verdict(ratio <= 1.2));
  }
  const Outcome& f = figures.full[kSplitlog];
  if (f.ok) {
    double share = DroppedShare(f, kSplitlog);
    std::printf("  share dropped at full speed, at most 1%%: %.2f%%  %s\n", share,
                Verdict(share <= 1.0));
  }
  const Outcome& fb = figures.full[Runs::kBefore];
  if (!Runs::HasBefore()) {
    std::printf("  intake at full speed against the older splitlog: none given (--before)\n");
  } else if (f.ok && fb.ok) {
    double ratio = f.IntakePerSecond() / fb.IntakePerSecond();
    std::printf("  intake at full speed against the older splitlog, not lower: %.2f  %s\n", ratio,
                Verdict(ratio >= 1.0 - kIntakeNoise));
  }
  const Measure::Trials& t = figures.trials[kSplitlog];
  std::printf("  lossless trials at %.0f lines/s, all %d: %d of %d  %s\n", options.rate,
              options.trials, t.lossless, t.run,
              Verdict(t.run == options.trials && t.lossless == options.trials));
  const Measure::Trials& q = figures.queueTrials;
  std::printf("  lossless trials with --queue %u at %.0f lines/s, all %d: %d of %d  %s\n",
              options.trialQueue, options.rate, options.trials, q.lossless, q.run,
              Verdict(q.run == options.trials && q.lossless == options.trials));
  const Outcome& awk = figures.atRate[Runs::kAwk];
  if (s.ok && awk.ok)
    std::printf("  delay p99 at %.0f lines/s no worse than awk's: %.1f us against %.1f us  %s\n",
                options.rate, s.smtpReader.p99 / 1e3, awk.smtpReader.p99 / 1e3,
                Verdict(s.smtpReader.p99 <= awk.smtpReader.p99));
  const Outcome& small = figures.small;
  const Outcome& big = figures.big;
  if (small.ok && big.ok) {
    bool flat = big.peakKb <= small.peakKb + small.peakKb / 20 + 256;
    std::printf("  peak memory the same for %llu and %llu lines: %ld / %ld KB  %s\n",
                options.smallMemoryLines, options.bigMemoryLines, small.peakKb, big.peakKb,
                Verdict(flat));
  }
}

void PrintSplitlogOnly(const Figures& figures) {
  for (Contender who : {kSplitlog, Runs::kBefore}) {
    for (const Outcome& o : {figures.atRate[who], figures.full[who]}) {
      if (!o.ok) continue;
      std::printf(
          "%s %llu lines: CPU %.3f us/line, SMTP delay p50 %.1f us p99 %.1f us max "
          "%.1f us, %llu of %llu lost, %.0f taken in/s, %.0f delivered/s, peak RSS %ld KB\n",
          kNames[who], o.sent, o.CpuPerLine() * 1e6, o.smtpReader.p50 / 1e3, o.smtpReader.p99 / 1e3,
          o.smtpReader.max / 1e3, o.Lost(who), o.Expected(who), o.IntakePerSecond(),
          o.DeliveredPerSecond(), o.peakKb);
    }
  }
}

}  // namespace Report
