#pragma once
#include <string>
#include <vector>

// One run of one contender: its pipeline is started in a private pipe
// directory, the feeder offers the generated log once every other process is
// up and asleep, and the figures of the splitting processes, the feeder and
// the readers are gathered once everyone has ended.
namespace Runs {

using u64 = unsigned long long;

enum Contender {
  kSplitlog,
  kBefore,         // a splitlog binary built from an older commit, when one is given
  kSplitlogQueue,  // splitlog --queue kQueueLines, when the binary takes the option
  kRelay,
  kAwk,        // awk reading its input in blocks
  kAwkByLine,  // mawk -W interactive: each read takes what is there
  kSocatAwk,   // socat into the awk that reads in blocks
  kSocatAwkByLine,
  kTeeGrep,
  kCat,
  kSplitlog3,  // splitlog --readers 3, three readers on the SMTP pipe
  kRelay3,     // the relay writing each SMTP line to three readers: their floor
  kContenderCount
};
extern const char* const kNames[kContenderCount];

// The queue of the splitlog --queue row.
constexpr int kQueueLines = 1024;

// Where the bench's own programs, splitlog and drainlog are, and the older
// splitlog to run as kBefore (empty: none). Set once, before any run. It
// asks splitlog whether it takes --queue, and perf whether it can count
// system calls here.
void SetPrograms(const std::string& binDir, const std::string& beforePath);
// Words given to each run of today's splitlog after its own (--splitlog-args).
void SetSplitlogArgs(const std::vector<std::string>& words);
bool HasBefore();
// Whether splitlog took "--queue kQueueLines --help", and its status if not.
bool TakesQueue();
int QueueRefusal();
bool CountsCalls();

// The contenders that drop lines rather than hold back the feeder.
inline bool Drops(Contender who) {
  return who == kSplitlog || who == kBefore || who == kSplitlogQueue || who == kSplitlog3;
}
// splitlog's builds, and their floor: the contenders of the runs at the
// higher rate.
inline bool SplitlogOrFloor(Contender who) {
  return who == kSplitlog || who == kBefore || who == kSplitlogQueue || who == kRelay;
}

// How late the machine woke a sleeping process in the second before a run
// (bench/probe.cc): its timer, and a wake-up through a pipe.
struct ProbeFigures {
  bool ok = false;
  unsigned long long timerP50 = 0, timerP99 = 0, wakeP50 = 0, wakeP99 = 0, wakeMax = 0, count = 0;
};
ProbeFigures Probe();

struct ReaderFigures {
  bool present = false;
  u64 lines = 0, mangled = 0, p50 = 0, p99 = 0, max = 0, first = 0, last = 0;
};

struct Outcome {
  bool ok = false;
  std::string error;
  u64 sent = 0, smtp = 0, pop = 0, other = 0, firstWrite = 0, lastWrite = 0;
  ReaderFigures smtpReader, popReader;  // cat: smtpReader has every line
  double cpuSeconds = 0;
  long peakKb = 0;
  // Context switches of the splitting processes (wait4), and of them the
  // ones where the scheduler took the processor away.
  u64 switches = 0, involuntary = 0;
  // Their system calls, where the run counted them (perf stat).
  bool callsCounted = false;
  u64 calls = 0;
  // The machine around the run: the probe just before it (when asked for),
  // the load average at its start and end, and the processors that the rest
  // of the machine kept busy meanwhile (its busy time less the run's own,
  // over the run's length).
  ProbeFigures probe;
  std::string loadStart, loadEnd;
  double othersBusy = 0;

  // No other work on the machine kept a processor busy during the run.
  bool Idle() const { return othersBusy < 1.0; }
  double OfferedSeconds() const { return (lastWrite - firstWrite) / 1e9; }
  // The lines per second the feeder got rid of: what the splitter took in.
  double IntakePerSecond() const { return OfferedSeconds() > 0 ? sent / OfferedSeconds() : 0; }
  double CpuPerLine() const { return sent > 0 ? cpuSeconds / sent : 0; }
  double PerLine(u64 count) const { return sent > 0 ? static_cast<double>(count) / sent : 0; }
  u64 Delivered() const { return smtpReader.lines + popReader.lines; }
  // The lines that should reach the counted readers.
  u64 Expected(Contender who) const {
    return who == kCat ? sent : smtp + (popReader.present ? pop : 0);
  }
  u64 Lost(Contender who) const { return Expected(who) - Delivered(); }
  double DeliveredPerSecond() const {
    u64 last = smtpReader.last > popReader.last ? smtpReader.last : popReader.last;
    return last > firstWrite ? Delivered() / ((last - firstWrite) / 1e9) : 0;
  }
};

struct RunPlan {
  Contender who;
  u64 lines;
  double rate;              // 0: full speed
  bool drainOnPop;          // splitlog and the relay: drainlog reads the POP pipe
  bool probe = false;       // the wake-up probe just before the run
  bool countCalls = false;  // the splitting processes under perf stat
};

// A failed run is reported on standard error; its outcome is not ok.
Outcome Run(const RunPlan& plan);

}  // namespace Runs
