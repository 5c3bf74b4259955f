/*
 * Turns the finished Figures into text on standard output: tables of absolute figures, ratios of
 * splitlog to the others, and targets with a verdict. It measures nothing and leaves the figures
 * as they are. The tables walk the contenders in the order of their enumeration and ask
 * Measure::TakesPart, as the measuring did, so that a contender left out of the runs gets no row.
 * Numbers are mostly made into strings by Cell first, which lets a "-" stand in the same column
 * when a run failed. Verdicts are taken from the unrounded values, not from the printed ones.
 */
#include "bench/report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "bench/machine.h"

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

// The targets' thresholds, each a ratio of figures of the same run.
constexpr double kMostCpuToRelay = 1.10;           // at the offered rate
constexpr double kMostCpuToRelayHigh = 1.15;       // at the higher rate
constexpr double kMostCpuToAwk = 2.0;              // awk reading in blocks, on FIFOs
constexpr double kMostCpuToSocatAwkByLine = 0.75;  // the like-for-like peer
constexpr double kMostCpuToRelay3 = 1.15;          // three SMTP readers
constexpr double kMostDelayToRelay = 1.5;          // delay p99
// Compared with DroppedShare, which is already in percent, so 1.0 means one line in a hundred and
// not all of them.
constexpr double kMostDroppedShare = 1.0;          // percent, at full speed

// The attribute needs this separate declaration, as GCC does not accept it after the declarator of
// a definition. With it the compiler checks the arguments of each call against the format.
std::string Cell(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats one table cell. Text beyond 63 characters is cut by vsnprintf, so only short pieces
// belong here; the widest fixed one, the machine columns, takes 40. The result owns its text, and
// a c_str() taken from it inside a printf call stays valid until that call has returned.
std::string Cell(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Gives "-" where a quotient would have no meaning, above all for a divisor of 0. A zero on top is
// a real figure and prints as 0.00; 1.2 over 0.8 prints as 1.50.
std::string Ratio(double a, double b) {
  if (b <= 0 || a < 0) return "-";
  return Cell("%.2f", a / b);
}

// The factor 100.0 comes first to make the whole calculation floating point; whole-number division
// would turn nearly every share into 0. For example, 12 lost of 4,800 expected is 0.25. With
// nothing expected the share is 0, which avoids a division by zero.
double DroppedShare(const Outcome& o, Contender who) {
  return o.Expected(who) > 0 ? 100.0 * o.Lost(who) / o.Expected(who) : 0;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// The wake-up probe just before a run, the load average at its start and
// end, and the processors the rest of the machine kept busy meanwhile.
const char* const kMachineHeads[2][5] = {{"wake p50", "wake p99", "load", "load", "others"},
                                         {"us", "us", "start", "end", "busy"}};
// Builds the five machine columns for a single run. The probe can fail while the run itself is
// good, so its two cells fall back to "-" on their own.
std::string MachineCells(const Outcome& o) {
  std::string wake50 = "-", wake99 = "-";
  if (o.probe.ok) {
    wake50 = Cell("%.1f", o.probe.wakeP50 / 1e3);
    wake99 = Cell("%.1f", o.probe.wakeP99 / 1e3);
  }
  // Keeps the first of the three averages: "0.52 0.48 0.40" becomes "0.52". If there is no space,
  // find gives npos and substr returns the whole text, so an empty string stays empty.
  std::string start = o.loadStart.substr(0, o.loadStart.find(' '));
  std::string end = o.loadEnd.substr(0, o.loadEnd.find(' '));
  // The asterisk marks a run during which the machine was not idle; it is joined to the number
  // before padding, so the column keeps its width.
  return Cell("%9s %9s %6s %6s %6s", wake50.c_str(), wake99.c_str(), start.c_str(), end.c_str(),
              Cell("%.1f%s", o.othersBusy, o.Idle() ? "" : "*").c_str());
}
// The widths must match those in MachineCells, or the headings drift away from their figures. Only
// 0 and 1 are valid, one for each heading line.
std::string MachineHead(int line) {
  const char* const* h = kMachineHeads[line];
  return Cell("%9s %9s %6s %6s %6s", h[0], h[1], h[2], h[3], h[4]);
}

// The contenders at one rate: CPU, delay, memory, and where they drop lines,
// the trials at the offered rate.
void PrintRateTable(const Options& options, const Figures& figures, double rate,
                    const Outcome (&runs)[Runs::kContenderCount], bool everyone) {
  // Both formats take eight strings, so the same printf calls serve either table. In the narrow
  // one the last string has no column and must be passed empty.
  const char* row =
      everyone ? "%-22s %11s %9s %9s %9s %8s %10s %9s\n" : "%-22s %11s %9s %9s %9s %8s %10s%s\n";
  std::printf(row, Cell("at %.0f lines/s", rate).c_str(), "CPU us/line", "delay p50", "delay p99",
              "delay max", "peak RSS", everyone ? "dropped in" : "SMTP lost",
              everyone ? Cell("%d trials", options.trials).c_str() : "");
  std::printf(row, "", "(s per 1M)", "us", "us", "us", "KB", everyone ? "lines" : "this run",
              everyone ? "lossless" : "");
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!Measure::TakesPart(Contender(who), options)) continue;
    if (!everyone && !Runs::SplitlogOrFloor(Contender(who))) continue;
    const Outcome& r = runs[who];
    std::string cpu = "-", p50 = "-", p99 = "-", max = "-", rss = "-";
    if (r.ok) {
      // Seconds per line times 1e6 is microseconds per line, and the same number is the seconds of
      // CPU for a million lines, which is why the heading names both. The delays are in
      // nanoseconds and are divided by 1e3 for microseconds.
      cpu = Cell("%.3f", r.CpuPerLine() * 1e6);
      p50 = Cell("%.1f", r.smtpReader.p50 / 1e3);
      p99 = Cell("%.1f", r.smtpReader.p99 / 1e3);
      max = Cell("%.0f", r.smtpReader.max / 1e3);
      rss = Cell("%ld", r.peakKb);
    }
    // Contenders that never drop a line show this word in place of a count, whether or not their
    // run was good.
    std::string dropped = "blocks", lossless = "blocks";
    if (!everyone) {
      // The run kept is the cheapest, its POP lines read by drainlog: its
      // SMTP lines are the ones counted.
      dropped = r.ok ? Cell("%llu", r.smtp - r.smtpReader.lines) : "-";
      lossless = "";
      // Comes after the count, so that it also replaces the "-" of a failed run.
      if (!Runs::Drops(Contender(who))) dropped = "blocks";
    } else if (Runs::Drops(Contender(who))) {
      // These cells come from the separate trials, not from the run whose CPU and delay stand in
      // the same row. The second number is the trials that ended well, so with ten asked for and
      // one failed it can read "9 of 9".
      const Measure::Trials& t = figures.trials[who];
      dropped = Cell("%llu", t.lost);
      lossless = Cell("%d of %d", t.lossless, t.run);
    }
    std::printf(row, kNames[who], cpu.c_str(), p50.c_str(), p99.c_str(), max.c_str(), rss.c_str(),
                dropped.c_str(), lossless.c_str());
  }
}

// Intake and delivered rate differ for a contender that drops lines, since it can take in more
// than it hands on; both come from the same kept run.
void PrintFullSpeed(const Options& options, const Figures& figures) {
  const char* row = "%-22s %12s %12s %10s %15s\n";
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
    // Only splitlog's lossless rate is searched for, so other contenders that drop lines show "-".
    // When the feeder was the limit the figure is a lower bound, printed for instance as
    // ">=780000".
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
  // The strings made inside this call are temporaries; they live until printf returns, which is
  // what makes their c_str() pointers usable here. A negative FeederCpu means that the feeder
  // shares the processors of the run.
  std::printf(
      "\nsplitlog beside its peers (same generated log; %.0f lines/s offered for CPU and delay, "
      "%llu lines;\nsplitlog and the relay also at %.0f lines/s, %llu lines; trials of %llu lines; "
      "full speed %llu lines)\n"
      "load average before %s, after %s; %d CPUs online, the run on %s, the feeder on %s\n",
      options.rate, options.rateLines, options.highRate, options.HighRateLines(),
      static_cast<u64>(options.rate * options.searchSeconds), options.fullLines,
      figures.loadBefore.c_str(), figures.loadAfter.c_str(), Machine::OnlineCount(),
      Machine::CpuList(Machine::BenchCpus()).c_str(),
      Machine::FeederCpu() < 0 ? "them too" : std::to_string(Machine::FeederCpu()).c_str());
  std::string load = Machine::LoadDescription();
  std::printf("load added by the bench: %s\n", load.empty() ? "none" : load.c_str());
  // TakesPart leaves this contender out of the tables when the option is refused, so the reason is
  // given here instead of a row.
  if (!Runs::TakesQueue())
    std::printf("%s: skipped, this splitlog refuses --queue %d (status %d)\n",
                kNames[Runs::kSplitlogQueue], Runs::kQueueLines, Runs::QueueRefusal());
  std::printf("\n");
  PrintRateTable(options, figures, options.rate, figures.atRate, true);
  std::printf("\n");
  PrintRateTable(options, figures, options.highRate, figures.atHighRate, false);
  std::printf("\n");
  PrintFullSpeed(options, figures);
}

namespace {

// splitlog's figures over each contender's at one rate (and at full speed,
// where given), each row beside the state of the machine in that run.
void PrintRatioTable(const Options& options, double rate,
                     const Outcome (&runs)[Runs::kContenderCount],
                     const Outcome (*full)[Runs::kContenderCount], bool everyone) {
  // The last field has no width because it takes the machine columns, which are already padded.
  const char* row = "%-26s %8s %6s %6s %7s %9s %8s %s\n";
  std::printf("\n");
  std::printf(row, Cell("splitlog ratio at %.0f/s", rate).c_str(), "CPU/line", "p50", "p99",
              "intake", "delivered", "peak RSS", MachineHead(0).c_str());
  std::printf(row, "", "", "", "", "", "", "", MachineHead(1).c_str());
  const Outcome& s = runs[kSplitlog];
  // Printed first because the state of the machine during this run bears on every ratio below it.
  std::printf(row, "splitlog's own run", "", "", "", "", "", "",
              s.ok ? MachineCells(s).c_str() : "");
  // Starts behind kSplitlog, so that splitlog is not set against itself; a contender enumerated
  // before kSplitlog would get no row.
  for (int who = kSplitlog + 1; who < Runs::kContenderCount; ++who) {
    if (!Measure::TakesPart(Contender(who), options)) continue;
    if (!everyone && !Runs::SplitlogOrFloor(Contender(who))) continue;
    // The contenders with three readers are held to each other in the targets.
    if (who == Runs::kSplitlog3 || who == Runs::kRelay3) {
      // These rows hold only the state of the machine, with the name in parentheses to show that
      // no ratio is meant.
      const Outcome& r = runs[who];
      if (r.ok)
        std::printf(row, (std::string("(") + kNames[who] + ")").c_str(), "", "", "", "", "", "",
                    MachineCells(r).c_str());
      continue;
    }
    const Outcome& r = runs[who];
    bool both = s.ok && r.ok;
    std::string intake = "-", delivered = "-";
    // Needs good full-speed runs of both sides but not good runs at the rate, so these two cells
    // can be filled while the others show "-". The caller passes null for the high rate, as the
    // full-speed ratios already stand in the first table.
    if (full != nullptr && (*full)[kSplitlog].ok && (*full)[who].ok) {
      intake = Ratio((*full)[kSplitlog].IntakePerSecond(), (*full)[who].IntakePerSecond());
      delivered = Ratio((*full)[kSplitlog].DeliveredPerSecond(), (*full)[who].DeliveredPerSecond());
    }
    // Splitlog is always the numerator. Below 1 is better for CPU, delay and memory: 1.2 us
    // against 1.6 us gives 0.75. Above 1 is better for intake and delivery: 900,000 lines/s
    // against 600,000 gives 1.50.
    std::printf(row, (std::string("to ") + kNames[who]).c_str(),
                both ? Ratio(s.CpuPerLine(), r.CpuPerLine()).c_str() : "-",
                both ? Ratio(s.smtpReader.p50, r.smtpReader.p50).c_str() : "-",
                both ? Ratio(s.smtpReader.p99, r.smtpReader.p99).c_str() : "-", intake.c_str(),
                delivered.c_str(), both ? Ratio(s.peakKb, r.peakKb).c_str() : "-",
                r.ok ? MachineCells(r).c_str() : "");
  }
}

// Returns the number of idle runs and adds the good ones to kept without resetting it, so a caller
// must start it at 0 and can then sum over several sets of runs.
int IdleRuns(const Options& options, const Outcome (&runs)[Runs::kContenderCount], int& kept) {
  int idle = 0;
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!Measure::TakesPart(Contender(who), options) || !runs[who].ok) continue;
    ++kept;
    idle += runs[who].Idle();
  }
  return idle;
}

}  // namespace

void PrintRatios(const Options& options, const Figures& figures) {
  PrintRatioTable(options, options.rate, figures.atRate, &figures.full, true);
  PrintRatioTable(options, options.highRate, figures.atHighRate, nullptr, false);
  int kept = 0;
  // The two calls may be evaluated in either order; each only adds to kept, so the totals come out
  // the same. The value of kept is read in the next statement, when both are done.
  int idle = IdleRuns(options, figures.atRate, kept) + IdleRuns(options, figures.atHighRate, kept);
  std::printf(
      "wake p50, p99: how long a process asleep on a pipe took to run, in the second before the "
      "run;\nothers busy: the processors that the rest of the machine kept busy during the run; "
      "* where\nthat was 1 or more (not idle). Idle in %d of the %d runs kept.\n",
      idle, kept);
}

void PrintCalls(const Options& options, const Figures& figures) {
  const char* row = "%-22s %12s %12s %12s\n";
  std::printf("\n");
  std::printf(row, Cell("a line at %.0f/s", options.rate).c_str(), "system calls", "context",
              "of them");
  std::printf(row, "", "(perf stat)", "switches", "involuntary");
  for (int who = 0; who < Runs::kContenderCount; ++who) {
    if (!Measure::TakesPart(Contender(who), options)) continue;
    // The row joins two runs: system calls from the one under perf stat, context switches from the
    // one kept at the rate. Each is divided by the lines of its own run, and either can be missing
    // without the other.
    const Outcome& c = figures.calls[who];
    const Outcome& r = figures.atRate[who];
    // A run can end well and still have no count, so both flags are tested.
    std::string calls = c.ok && c.callsCounted ? Cell("%.2f", c.PerLine(c.calls)) : "-";
    std::string switches = r.ok ? Cell("%.2f", r.PerLine(r.switches)) : "-";
    std::string involuntary = r.ok ? Cell("%.3f", r.PerLine(r.involuntary)) : "-";
    std::printf(row, kNames[who], calls.c_str(), switches.c_str(), involuntary.c_str());
  }
  std::printf(
      "system calls: of the splitting processes, every thread, in a run of their own under perf "
      "stat\n(%s); context switches: theirs in the run of the table (wait4).\n",
      Runs::CountsCalls() ? "raw_syscalls:sys_enter" : "perf cannot count them here");
}

void PrintSplitlogFigures(const Options& options, const Figures& figures) {
  const Outcome& s = figures.atRate[kSplitlog];
  std::printf("\n");
  if (s.ok)
    std::printf("splitlog at %.0f lines/s: %llu of %llu SMTP lines lost (POP read by drainlog)\n",
                options.rate, s.smtp - s.smtpReader.lines, s.smtp);
  // TrySplitlog stops at the first lossless trial, so a loss shown here means that every one of
  // its attempts lost lines.
  const Measure::Trial& at100k = figures.at100k;
  if (at100k.ok)
    std::printf(
        "splitlog at 100000 lines/s offered (%.0f achieved), both pipes read: %llu lines "
        "lost\n",
        at100k.achieved, at100k.lost);
  // One figure without the other would say nothing about growth, so the line is left out unless
  // both runs were good.
  if (figures.small.ok && figures.big.ok)
    std::printf("splitlog peak RSS at full speed: %llu lines %ld KB, %llu lines %ld KB\n",
                options.smallMemoryLines, figures.small.peakKb, options.bigMemoryLines,
                figures.big.peakKb);
  const Runs::ProbeFigures& wake = figures.wake;
  if (wake.ok)
    std::printf(
        "before any run, a process asleep on a pipe took p50 %.1f us, p99 %.1f us, max %.1f us "
        "to run\n(%llu wake-ups in a second); a 1 ms sleep ended late by p50 %.1f us, p99 %.1f "
        "us\n",
        wake.wakeP50 / 1e3, wake.wakeP99 / 1e3, wake.wakeMax / 1e3, wake.count, wake.timerP50 / 1e3,
        wake.timerP99 / 1e3);
}

// A missing figure is treated in different ways: the CPU and trial targets then count as NOT met,
// while those for delay, dropped share and memory print no line. A reader of the output must
// therefore not take an absent target for one that was met.
void PrintTargets(const Options& options, const Figures& figures) {
  const Outcome& s = figures.atRate[kSplitlog];
  std::printf("\ntargets:\n");
  struct CpuTarget {
    // Points to a whole set of runs, so that one table can hold targets for both rates; who and to
    // are then looked up in that same set, which keeps the two sides of a ratio at the same rate.
    const Outcome (*runs)[Runs::kContenderCount];
    double rate;
    Contender who, to;
    const char* what;  // what `to` is to `who`
    double most;
  };
  const CpuTarget cpuTargets[] = {
      {&figures.atRate, options.rate, kSplitlog, Runs::kRelay, "the socket floor", kMostCpuToRelay},
      {&figures.atHighRate, options.highRate, kSplitlog, Runs::kRelay, "the socket floor",
       kMostCpuToRelayHigh},
      {&figures.atRate, options.rate, kSplitlog, Runs::kAwk, "awk on FIFOs, reading in blocks",
       kMostCpuToAwk},
      {&figures.atRate, options.rate, kSplitlog, Runs::kSocatAwkByLine, "the like-for-like peer",
       kMostCpuToSocatAwkByLine},
      {&figures.atRate, options.rate, Runs::kSplitlog3, Runs::kRelay3, "their floor",
       kMostCpuToRelay3},
  };
  for (const CpuTarget& t : cpuTargets) {
    const Outcome& a = (*t.runs)[t.who];
    const Outcome& b = (*t.runs)[t.to];
    std::string what = Cell("%s against %s", kNames[t.who], kNames[t.to]);
    // Checked before the division, since a failed run has no usable CPU figure; the target still
    // gets its line.
    if (!a.ok || !b.ok) {
      std::printf("  CPU per line at %.0f lines/s, %s (%s): no figures  NOT met\n", t.rate,
                  what.c_str(), t.what);
      continue;
    }
    // The verdict uses the exact ratio: 1.104 is printed as 1.10 and is still NOT met against a
    // limit of 1.10.
    double ratio = a.CpuPerLine() / b.CpuPerLine();
    std::printf("  CPU per line at %.0f lines/s, %s (%s), at most %.2f: %.2f  %s\n", t.rate,
                what.c_str(), t.what, t.most, ratio, Verdict(ratio <= t.most));
  }
  const Outcome& relay = figures.atRate[Runs::kRelay];
  if (s.ok && relay.ok) {
    // The cast makes this a floating-point division. For 96,000 ns against 60,000 ns it gives
    // 1.60, over the limit of 1.5; in whole numbers it would be 1 and pass.
    double ratio = static_cast<double>(s.smtpReader.p99) / relay.smtpReader.p99;
    std::printf(
        "  delay p99 at %.0f lines/s against the relay's, at most %.2f: %.1f us against %.1f us, "
        "%.2f  %s\n",
        options.rate, kMostDelayToRelay, s.smtpReader.p99 / 1e3, relay.smtpReader.p99 / 1e3, ratio,
        Verdict(ratio <= kMostDelayToRelay));
  }
  // Against the line-by-line awk on the same sockets: awk on FIFOs pays none
  // of a socket's cost, and the relay, the floor of every program on these
  // sockets, misses its p99 too.
  const Outcome& awk = figures.atRate[Runs::kSocatAwkByLine];
  // Compared in nanoseconds with no margin, so two delays that print alike to a tenth of a
  // microsecond can still be NOT met.
  if (s.ok && awk.ok)
    std::printf(
        "  delay p99 at %.0f lines/s no worse than socat+awk's by line: %.1f us against %.1f us  "
        "%s\n",
        options.rate, s.smtpReader.p99 / 1e3, awk.smtpReader.p99 / 1e3,
        Verdict(s.smtpReader.p99 <= awk.smtpReader.p99));
  const Outcome& f = figures.full[kSplitlog];
  if (f.ok) {
    double share = DroppedShare(f, kSplitlog);
    std::printf("  share dropped at full speed, at most %.0f%%: %.2f%%  %s\n", kMostDroppedShare,
                share, Verdict(share <= kMostDroppedShare));
  }
  const Outcome& fb = figures.full[Runs::kBefore];
  // With no older binary there is nothing to hold the intake to, so the line carries no verdict.
  if (!Runs::HasBefore()) {
    std::printf("  intake at full speed against the older splitlog: none given (--before)\n");
  } else if (f.ok && fb.ok) {
    // The newer intake may be lower by the noise share: a ratio of 0.96 is met, 0.94 is not.
    double ratio = f.IntakePerSecond() / fb.IntakePerSecond();
    std::printf("  intake at full speed against the older splitlog, not lower: %.2f  %s\n", ratio,
                Verdict(ratio >= 1.0 - kIntakeNoise));
  }
  for (Contender who : {kSplitlog, Runs::kSplitlogQueue}) {
    const Measure::Trials& t = figures.trials[who];
    // A refused option is reported as NOT met rather than passed over, so that a splitlog without
    // it cannot meet all the targets.
    if (who == Runs::kSplitlogQueue && !Runs::TakesQueue()) {
      std::printf(
          "  lossless trials of %s at %.0f lines/s, all %d: skipped, this splitlog refuses "
          "--queue  NOT met\n",
          kNames[who], options.rate, options.trials);
      continue;
    }
    // Both counts must equal the number asked for. With ten asked, nine lossless out of nine that
    // ended well is NOT met, because the failed trial has shown nothing.
    std::printf("  lossless trials of %s at %.0f lines/s, all %d: %d of %d  %s\n", kNames[who],
                options.rate, options.trials, t.lossless, t.run,
                Verdict(t.run == options.trials && t.lossless == options.trials));
  }
  const Outcome& small = figures.small;
  const Outcome& big = figures.big;
  if (small.ok && big.ok) {
    // Allows growth of a twentieth plus 256 KB, in whole kilobytes: with 4,000 KB for the small
    // run the big one may reach 4,456 KB. A big run that needs less than the small one also
    // passes.
    bool flat = big.peakKb <= small.peakKb + small.peakKb / 20 + 256;
    std::printf("  peak memory the same for %llu and %llu lines: %ld / %ld KB  %s\n",
                options.smallMemoryLines, options.bigMemoryLines, small.peakKb, big.peakKb,
                Verdict(flat));
  }
}

// The short report for runs of splitlog alone, one entry per good run and no comparison between
// them.
void PrintSplitlogOnly(const Figures& figures) {
  std::string load = Machine::LoadDescription();
  if (!load.empty()) std::printf("load added by the bench: %s\n", load.c_str());
  for (Contender who : {kSplitlog, Runs::kBefore}) {
    // The braces make a list of copies, which lives as long as the loop; the run at the rate comes
    // first, then the one at full speed.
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
