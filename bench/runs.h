#pragma once
#include <string>

// One run of one contender: its pipeline is started in a private pipe
// directory, the feeder offers the generated log once every other process is
// up and asleep, and the figures of the splitting processes, the feeder and
// the readers are gathered once everyone has ended.
namespace Runs {

using u64 = unsigned long long;

enum Contender {
  kSplitlog,
  kBefore,  // a splitlog binary built from an older commit, when one is given
  kRelay,
  kAwk,
  kSocatAwk,
  kTeeGrep,
  kCat,
  kSplitlog3,  // splitlog --readers 3, three readers on the SMTP pipe
  kRelay3,     // the relay writing each SMTP line to three readers: their floor
  kContenderCount
};
extern const char* const kNames[kContenderCount];

// Where the bench's own programs, splitlog and drainlog are, and the older
// splitlog to run as kBefore (empty: none). Set once, before any run.
void SetPrograms(const std::string& binDir, const std::string& beforePath);
bool HasBefore();

// The contenders that drop lines rather than hold back the feeder.
inline bool Drops(Contender who) { return who == kSplitlog || who == kBefore || who == kSplitlog3; }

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

  double OfferedSeconds() const { return (lastWrite - firstWrite) / 1e9; }
  // The lines per second the feeder got rid of: what the splitter took in.
  double IntakePerSecond() const { return OfferedSeconds() > 0 ? sent / OfferedSeconds() : 0; }
  double CpuPerLine() const { return sent > 0 ? cpuSeconds / sent : 0; }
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
  double rate;         // 0: full speed
  bool drainOnPop;     // splitlog and the relay: drainlog reads the POP pipe
  unsigned queue = 0;  // splitlog: the --queue it is given, when not 0
};

// A failed run is reported on standard error; its outcome is not ok.
Outcome Run(const RunPlan& plan);

}  // namespace Runs
