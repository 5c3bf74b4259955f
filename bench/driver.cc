// bench_splitlog: measures splitlog beside the tools a user would otherwise
// reach for, on the same generated log (bench/bench_log.h), and prints one
// report. Every contender delivers line by line into two pipes with readers:
//
//   splitlog   bench_feeder serves \PIPE\KorvelTransLog; splitlog splits it
//              into \PIPE\KorvelSMTPLog (bench_reader) and \PIPE\KorvelPOPLog
//              (drainlog, or a second bench_reader where lines are counted)
//   splitlog (before)  the same with an older splitlog binary (--before)
//   splitlog --queue 1024  the same with a longer queue, when the binary
//              takes the option
//   relay      the same with bench_relay: one thread, no queue, a blocking
//              write of each line; the floor of the socket transport
//   awk        bench_feeder | awk, which splits on the tag and flushes every
//              line into two FIFOs, each with a bench_reader; awk reads its
//              input in blocks
//   awk by line  the same with mawk -W interactive, which reads what is there
//   socat+awk  bench_feeder serves \PIPE\KorvelTransLog; socat reads it
//              into the same awk split (socat+awk by line: into mawk -W
//              interactive)
//   tee+grep   bench_feeder | tee FIFO > FIFO, each FIFO read by a
//              grep --line-buffered for its tag, writing into a FIFO with a
//              bench_reader
//   cat        bench_feeder | cat > FIFO with a bench_reader: the floor of a
//              pipe
//
// CPU time, context switches and peak memory are those of the splitting
// processes (splitlog; the relay; awk; socat and awk; tee and both greps;
// cat), from wait4; their system calls are counted by perf stat in runs of
// their own. Delays are those of the SMTP lines (every line for cat), from
// the feeder's write to the reader's read. Each run at a rate follows a
// one-second wake-up probe and notes the machine's load. The pieces:
// bench/machine.* is the machine (processors, load), bench/children.* starts
// and reaps the processes, bench/runs.* sets up one run of one contender,
// bench/measure.* holds the phases, bench/report.* prints the tables.
//
//   bench_splitlog [--rate R] [--high-rate R] [--rate-lines N] [--full-lines N]
//                  [--memory-lines N] [--search-seconds S] [--rounds N]
//                  [--before PATH] [--loaded] [--splitlog-only] [--quick]
//                  [--splitlog-args 'WORDS']
// --splitlog-args gives today's splitlog more options in every run, split
// at spaces: --splitlog-args '--backlog 200' measures what the ring costs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/children.h"
#include "bench/machine.h"
#include "bench/measure.h"
#include "bench/report.h"
#include "bench/runs.h"

namespace {

bool ParseOptions(int argc, char** argv, Measure::Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--splitlog-only") {
      options.splitlogOnly = true;
    } else if (arg == "--quick") {
      options.rateLines = 50000;
      options.fullLines = 200000;
      options.bigMemoryLines = 1000000;
      options.searchSeconds = 0.5;
      options.rounds = 1;
    } else if (arg == "--rounds" && value) {
      options.rounds = std::atoi(value), ++i;
    } else if (arg == "--rate" && value) {
      options.rate = std::strtod(value, nullptr), ++i;
    } else if (arg == "--high-rate" && value) {
      options.highRate = std::strtod(value, nullptr), ++i;
    } else if (arg == "--loaded") {
      options.loaded = true;
    } else if (arg == "--rate-lines" && value) {
      options.rateLines = std::strtoull(value, nullptr, 10), ++i;
    } else if (arg == "--full-lines" && value) {
      options.fullLines = std::strtoull(value, nullptr, 10), ++i;
    } else if (arg == "--memory-lines" && value) {
      options.bigMemoryLines = std::strtoull(value, nullptr, 10), ++i;
    } else if (arg == "--search-seconds" && value) {
      options.searchSeconds = std::strtod(value, nullptr), ++i;
    } else if (arg == "--before" && value) {
      options.before = value, ++i;
    } else if (arg == "--splitlog-args" && value) {
      std::vector<std::string> words;
      std::string word;
      for (const char* c = value;; ++c) {
        if (*c == ' ' || *c == '\0') {
          if (!word.empty()) words.push_back(word);
          word.clear();
          if (*c == '\0') break;
        } else {
          word += *c;
        }
      }
      Runs::SetSplitlogArgs(words), ++i;
    } else {
      return false;
    }
  }
  return options.rate > 0 && options.highRate > 0 && options.rounds > 0;
}

// The bench's programs, splitlog and drainlog are built beside the driver.
std::string ProgramDir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Children::Fail("readlink");
  self[n] = '\0';
  std::string dir = self;
  dir.erase(dir.rfind('/'));
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  Measure::Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_splitlog [--rate R] [--high-rate R] [--rate-lines N]\n"
                 "                      [--full-lines N] [--memory-lines N] [--search-seconds S]\n"
                 "                      [--rounds N] [--before PATH] [--loaded]\n"
                 "                      [--splitlog-only] [--quick] [--splitlog-args WORDS]\n");
    return 2;
  }
  if (!options.before.empty() && access(options.before.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_splitlog: %s is not a program to run\n", options.before.c_str());
    return 2;
  }
  Machine::Initialize();
  Runs::SetPrograms(ProgramDir(), options.before);
  signal(SIGPIPE, SIG_IGN);
  if (!Runs::TakesQueue())
    Measure::Progress("%s: skipped, this splitlog refuses --queue %d (status %d)\n",
                      Runs::kNames[Runs::kSplitlogQueue], Runs::kQueueLines, Runs::QueueRefusal());
  if (options.loaded && !Machine::StartLoad()) return 2;

  Measure::Figures figures;
  figures.loadBefore = Machine::LoadAverage();
  Measure::Progress("machine: how late a sleeping process wakes\n");
  figures.wake = Runs::Probe();
  Measure::MeasureAtRate(options, figures);
  Measure::MeasureFullSpeed(options, figures);
  if (options.splitlogOnly) {
    Machine::StopLoad();
    Report::PrintSplitlogOnly(figures);
    return 0;
  }
  Measure::MeasureCalls(options, figures);
  Measure::MeasureTrials(options, figures);
  Measure::MeasureLosslessRate(options, figures);
  Measure::MeasureMemory(options, figures);
  figures.loadAfter = Machine::LoadAverage();
  Machine::StopLoad();

  Report::PrintTables(options, figures);
  Report::PrintRatios(options, figures);
  Report::PrintCalls(options, figures);
  Report::PrintSplitlogFigures(options, figures);
  Report::PrintTargets(options, figures);
  return 0;
}
