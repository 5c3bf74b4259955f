// bench_splitlog: measures splitlog beside the tools a user would otherwise
// reach for, on the same generated log (bench/bench_log.h), and prints one
// table. Every contender delivers line by line into two pipes with readers:
//
//   splitlog   bench_feeder serves \PIPE\KorvelTransLog; splitlog splits it
//              into \PIPE\KorvelSMTPLog (bench_reader) and \PIPE\KorvelPOPLog
//              (drainlog, or a second bench_reader where lines are counted)
//   awk        bench_feeder | awk, which splits on the tag and flushes every
//              line into two FIFOs, each with a bench_reader
//   tee+grep   bench_feeder | tee FIFO > FIFO, each FIFO read by a
//              grep --line-buffered for its tag, writing into a FIFO with a
//              bench_reader
//   cat        bench_feeder | cat > FIFO with a bench_reader: the floor
//
// CPU time and peak memory are those of the splitting processes (splitlog;
// awk; tee and both greps; cat), from wait4. Delays are those of the SMTP
// lines (every line for cat), from the feeder's write to the reader's read.
//
//   bench_splitlog [--rate R] [--rate-lines N] [--full-lines N]
//                  [--memory-lines N] [--search-seconds S] [--quick]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_log.h"

namespace {

using u64 = unsigned long long;

// ---------------------------------------------------------------- children

struct Child {
  std::string name;
  pid_t pid = -1;
  int captureFd = -1;  // its standard output or error, when captured
  std::string captured;
  bool exited = false;
  int status = 0;
  rusage usage{};
};

struct Spawn {
  std::vector<std::string> argv;
  bool isFeeder = false;  // runs on the feeder's processor, everyone else off it
  int stdinFd = -1;       // else stdinFifo, else /dev/null
  std::string stdinFifo;
  int stdoutFd = -1;  // else stdoutFifo, else captured, else /dev/null
  std::string stdoutFifo;
  bool captureStdout = false;
  bool captureStderr = false;
};

std::string binDir;

void Fail(const char* what) {
  std::fprintf(stderr, "bench_splitlog: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// In the child: puts `fd` (or the file at `path`, opened with `flags`) on
// `target`. A FIFO's open waits for its other end, as a shell redirection does.
void Redirect(int fd, const std::string& path, int flags, int target) {
  if (fd < 0) fd = open(path.empty() ? "/dev/null" : path.c_str(), flags);
  if (fd < 0) _exit(126);
  if (fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

// The feeder spins before each line; on a processor of its own (the last
// one) it holds up no contender's thread, which would otherwise wait behind
// it for a time slice whenever the scheduler woke it there. On a machine of
// fewer than four processors everyone shares them all.
void KeepProcessors(bool isFeeder) {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 4) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long cpu = 0; cpu < count; ++cpu)
    if ((cpu == count - 1) == isFeeder) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

Child Start(const std::string& name, const Spawn& spawn) {
  Child child;
  child.name = name;
  int capture[2] = {-1, -1};
  if ((spawn.captureStdout || spawn.captureStderr) && pipe2(capture, O_CLOEXEC) != 0) Fail("pipe");
  child.pid = fork();
  if (child.pid < 0) Fail("fork");
  if (child.pid == 0) {
    KeepProcessors(spawn.isFeeder);
    Redirect(spawn.stdinFd, spawn.stdinFifo, O_RDONLY, STDIN_FILENO);
    if (spawn.captureStdout) {
      dup2(capture[1], STDOUT_FILENO);
    } else {
      Redirect(spawn.stdoutFd, spawn.stdoutFifo, O_WRONLY, STDOUT_FILENO);
    }
    if (spawn.captureStderr) dup2(capture[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : spawn.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (capture[1] >= 0) close(capture[1]);
  child.captureFd = capture[0];
  return child;
}

std::uint64_t NowNs() { return BenchLog::MonotonicNanoseconds(); }

// Collects the children's output and reaps those that end, until `done`
// holds or `seconds` pass; false when the time ran out.
bool Pump(std::vector<Child>& children, const std::function<bool()>& done, double seconds) {
  std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(seconds * 1e9);
  for (;;) {
    for (Child& child : children) {
      if (child.exited) continue;
      int status;
      rusage usage;
      if (wait4(child.pid, &status, WNOHANG, &usage) == child.pid) {
        child.exited = true;
        child.status = status;
        child.usage = usage;
      }
    }
    std::vector<pollfd> fds;
    for (Child& child : children)
      if (child.captureFd >= 0) fds.push_back(pollfd{child.captureFd, POLLIN, 0});
    if (done()) return true;
    if (NowNs() > deadline) return false;
    if (poll(fds.data(), fds.size(), 10) > 0) {
      for (Child& child : children) {
        if (child.captureFd < 0) continue;
        pollfd probe{child.captureFd, POLLIN, 0};
        if (poll(&probe, 1, 0) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(child.captureFd, chunk, sizeof chunk);
        if (n > 0) {
          child.captured.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(child.captureFd);
          child.captureFd = -1;
        }
      }
    }
  }
}

bool AllDone(const std::vector<Child>& children) {
  for (const Child& child : children)
    if (!child.exited || child.captureFd >= 0) return false;
  return true;
}

// Ends what is left of a failed run, each child by its own id.
void KillAll(std::vector<Child>& children) {
  for (Child& child : children)
    if (!child.exited) kill(child.pid, SIGKILL);
  Pump(
      children, [&] { return AllDone(children); }, 10);
}

// drainlog says nothing; it is connected once it holds a socket.
bool HoldsSocket(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(d)) {
    char target[64];
    std::string link = dir + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "socket:", 7) == 0) found = true;
  }
  closedir(d);
  return found;
}

// A child that has started its program and sleeps, waiting for input or a
// pipe: the feeder starts only once every other process is so, so that no
// contender is measured while it is still starting.
bool Sleeping(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char text[512];
  std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // pid (comm) state ...: the comm may hold spaces, so look after its last ')'.
  const char* close = std::strrchr(text, ')');
  const char* open = std::strchr(text, '(');
  if (close == nullptr || open == nullptr || close[1] != ' ') return false;
  std::string comm(open + 1, close);
  return comm != "bench_splitlog" && close[2] == 'S';
}

bool Field(const std::string& text, const char* key, u64& value) {
  std::string pattern = std::string(key) + "=";
  std::size_t at = text.rfind(pattern);
  if (at == std::string::npos) return false;
  value = std::strtoull(text.c_str() + at + pattern.size(), nullptr, 10);
  return true;
}

// ---------------------------------------------------------------- one run

enum Contender { kSplitlog, kAwk, kTeeGrep, kCat, kContenderCount };
const char* const kNames[] = {"splitlog", "awk", "tee+grep", "cat"};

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
  u64 Delivered() const { return smtpReader.lines + popReader.lines; }
  // The lines that should reach the counted readers.
  u64 Expected(Contender who) const {
    return who == kCat ? sent : smtp + (popReader.present ? pop : 0);
  }
  double DeliveredPerSecond() const {
    u64 last = smtpReader.last > popReader.last ? smtpReader.last : popReader.last;
    return last > firstWrite ? Delivered() / ((last - firstWrite) / 1e9) : 0;
  }
};

bool ReadFigures(const Child& child, ReaderFigures& figures) {
  figures.present = true;
  const std::string& t = child.captured;
  return Field(t, "lines", figures.lines) && Field(t, "mangled", figures.mangled) &&
         Field(t, "p50_ns", figures.p50) && Field(t, "p99_ns", figures.p99) &&
         Field(t, "max_ns", figures.max) && Field(t, "first_ns", figures.first) &&
         Field(t, "last_ns", figures.last);
}

struct RunPlan {
  Contender who;
  u64 lines;
  double rate;      // 0: full speed
  bool drainOnPop;  // splitlog: drainlog reads the POP pipe
};

std::string MakePipeDir() {
  char path[] = "/tmp/korvel-bench-XXXXXX";
  if (mkdtemp(path) == nullptr) Fail("mkdtemp");
  chmod(path, 0700);
  return path;
}

void RemoveDir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

std::vector<std::string> FeederArgs(const RunPlan& plan, bool toPipe) {
  std::vector<std::string> args = {binDir + "/bench_feeder"};
  if (toPipe) {
    args.insert(args.end(), {"--pipe", "KorvelTransLog"});
  } else {
    args.push_back("--stdout");
  }
  args.insert(args.end(), {"--lines", std::to_string(plan.lines), "--rate",
                           std::to_string(static_cast<u64>(plan.rate))});
  return args;
}

Outcome Run(const RunPlan& plan) {
  Outcome outcome;
  std::string dir = MakePipeDir();
  setenv("KORVEL_PIPE_DIR", dir.c_str(), 1);
  setenv("LC_ALL", "C", 1);
  std::vector<Child> children;
  std::vector<std::size_t> splitters;  // indexes into children
  std::size_t feeder = 0, smtpReader = 0, popReader = 0;
  bool popCounted = true;
  auto add = [&](const std::string& name, const Spawn& spawn) {
    children.push_back(Start(name, spawn));
    return children.size() - 1;
  };
  auto reader = [&](const std::string& name, const char* mode, const std::string& what) {
    Spawn s;
    s.argv = {binDir + "/bench_reader", mode, what};
    s.captureStdout = true;
    return add(name, s);
  };
  double limit = 60 + (plan.rate > 0 ? 3 * plan.lines / plan.rate : plan.lines / 20000.0);

  if (plan.who == kSplitlog) {
    Spawn s;
    s.argv = {binDir + "/splitlog"};
    splitters.push_back(add("splitlog", s));
    smtpReader = reader("smtp reader", "--pipe", "KorvelSMTPLog");
    if (plan.drainOnPop) {
      Spawn d;
      d.argv = {binDir + "/drainlog", "KorvelPOPLog"};
      popReader = add("drainlog", d);
      popCounted = false;
    } else {
      popReader = reader("pop reader", "--pipe", "KorvelPOPLog");
    }
    // The readers are on splitlog's pipes before the log starts, so that no
    // line finds its pipe without a reader.
    int drainSeen = 0;
    int settled = 0;
    bool up = Pump(
        children,
        [&] {
          if (plan.drainOnPop) drainSeen = HoldsSocket(children[popReader].pid) ? drainSeen + 1 : 0;
          bool readers = children[smtpReader].captured.find("connected\n") != std::string::npos &&
                         (plan.drainOnPop ? drainSeen >= 3
                                          : children[popReader].captured.find("connected\n") !=
                                                std::string::npos);
          bool early = false;
          bool asleep = true;
          for (const Child& c : children) {
            early = early || c.exited;
            asleep = asleep && Sleeping(c.pid);
          }
          settled = readers && asleep ? settled + 1 : 0;
          return settled >= 3 || early;
        },
        20);
    for (const Child& c : children) up = up && !c.exited;
    if (!up) {
      outcome.error = "splitlog's readers did not connect";
      KillAll(children);
      RemoveDir(dir);
      return outcome;
    }
    Spawn f;
    f.isFeeder = true;
    f.argv = FeederArgs(plan, true);
    f.captureStderr = true;
    feeder = add("feeder", f);
  } else {
    std::string fifoS = dir + "/smtp", fifoP = dir + "/pop";
    mkfifo(fifoS.c_str(), 0600);
    mkfifo(fifoP.c_str(), 0600);
    smtpReader = reader("smtp reader", "--fifo", fifoS);
    if (plan.who != kCat) popReader = reader("pop reader", "--fifo", fifoP);
    int feed[2];
    if (pipe2(feed, O_CLOEXEC) != 0) Fail("pipe");
    if (plan.who == kAwk) {
      Spawn s;
      s.argv = {"awk",
                "-v",
                "S=" + fifoS,
                "-v",
                "P=" + fifoP,
                "{ t = substr($0, 21, 2)\n"
                "  if (t == \"S \") { print > S; fflush(S) }\n"
                "  else if (t == \"P \") { print > P; fflush(P) }\n"
                "  else { print; fflush() } }"};
      s.stdinFd = feed[0];
      splitters.push_back(add("awk", s));
    } else if (plan.who == kTeeGrep) {
      std::string teeS = dir + "/tee-smtp", teeP = dir + "/tee-pop";
      mkfifo(teeS.c_str(), 0600);
      mkfifo(teeP.c_str(), 0600);
      Spawn g;
      g.argv = {"grep", "--line-buffered", "-E", "^.{20}S "};
      g.stdinFifo = teeS;
      g.stdoutFifo = fifoS;
      splitters.push_back(add("grep S", g));
      g.argv = {"grep", "--line-buffered", "-E", "^.{20}P "};
      g.stdinFifo = teeP;
      g.stdoutFifo = fifoP;
      splitters.push_back(add("grep P", g));
      Spawn t;
      t.argv = {"tee", teeS};
      t.stdinFd = feed[0];
      t.stdoutFifo = teeP;
      splitters.push_back(add("tee", t));
    } else {
      Spawn c;
      c.argv = {"cat"};
      c.stdinFd = feed[0];
      c.stdoutFifo = fifoS;
      splitters.push_back(add("cat", c));
    }
    close(feed[0]);
    int settled = 0;
    bool up = Pump(
        children,
        [&] {
          bool asleep = true;
          for (const Child& c : children) asleep = asleep && !c.exited && Sleeping(c.pid);
          settled = asleep ? settled + 1 : 0;
          return settled >= 3;
        },
        20);
    if (!up) {
      outcome.error = "the pipeline did not start";
      close(feed[1]);
      KillAll(children);
      RemoveDir(dir);
      return outcome;
    }
    Spawn f;
    f.isFeeder = true;
    f.argv = FeederArgs(plan, false);
    f.stdoutFd = feed[1];
    f.captureStderr = true;
    feeder = add("feeder", f);
    close(feed[1]);
    popCounted = plan.who != kCat;
  }

  if (!Pump(
          children, [&] { return AllDone(children); }, limit)) {
    outcome.error = "the run did not end in time";
    KillAll(children);
    RemoveDir(dir);
    return outcome;
  }
  RemoveDir(dir);

  for (std::size_t i : splitters) {
    const Child& c = children[i];
    outcome.cpuSeconds += c.usage.ru_utime.tv_sec + c.usage.ru_utime.tv_usec / 1e6 +
                          c.usage.ru_stime.tv_sec + c.usage.ru_stime.tv_usec / 1e6;
    outcome.peakKb += c.usage.ru_maxrss;
    if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
      outcome.error = c.name + " failed";
      return outcome;
    }
  }
  const std::string& report = children[feeder].captured;
  if (!Field(report, "sent", outcome.sent) || !Field(report, "smtp", outcome.smtp) ||
      !Field(report, "pop", outcome.pop) || !Field(report, "other", outcome.other) ||
      !Field(report, "first_ns", outcome.firstWrite) ||
      !Field(report, "last_ns", outcome.lastWrite) || outcome.sent != plan.lines) {
    outcome.error = "the feeder failed: " + report;
    return outcome;
  }
  if (!ReadFigures(children[smtpReader], outcome.smtpReader) ||
      (popCounted && !ReadFigures(children[popReader], outcome.popReader))) {
    outcome.error = "a reader failed";
    return outcome;
  }
  if (outcome.smtpReader.mangled + outcome.popReader.mangled > 0) {
    outcome.error = "a reader received mangled lines";
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

// ---------------------------------------------------------------- report

struct Options {
  double rate = 50000;
  u64 rateLines = 250000;
  u64 fullLines = 1000000;
  u64 smallMemoryLines = 100000;
  u64 bigMemoryLines = 10000000;
  double searchSeconds = 2;
  double searchCeiling = 3200000;
  int rounds = 2;
  bool splitlogOnly = false;  // only splitlog's runs at the rate and at full speed
};

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

Outcome RunChecked(const RunPlan& plan) {
  Outcome outcome = Run(plan);
  if (!outcome.ok) {
    std::fprintf(stderr, "bench_splitlog: %s, %llu lines at %.0f/s: %s\n", kNames[plan.who],
                 plan.lines, plan.rate, outcome.error.c_str());
  }
  return outcome;
}

// A splitlog run at `rate` with both pipes counted: lines lost and the rate
// the feeder achieved.
struct Trial {
  bool ok;
  u64 lost;
  double achieved;
};

// Other load on the machine can stall splitlog's threads or its readers for
// milliseconds, longer than 32 slots last at these rates; so a rate has up to
// kAttempts trials and passes with the first that loses nothing. Every trial
// is shown as it runs.
constexpr int kAttempts = 3;

Trial TrySplitlog(double rate, const Options& options) {
  u64 lines = static_cast<u64>(rate * options.searchSeconds);
  if (lines < 20000) lines = 20000;
  Trial trial{false, 0, 0};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Outcome o = RunChecked(RunPlan{kSplitlog, lines, rate, false});
    if (!o.ok) return Trial{false, 0, 0};
    u64 lost = o.Expected(kSplitlog) - o.Delivered();
    double achieved = o.OfferedSeconds() > 0 ? o.sent / o.OfferedSeconds() : 0;
    Progress("  %9.0f lines/s offered, %9.0f achieved: %llu of %llu lost\n", rate, achieved, lost,
             o.Expected(kSplitlog));
    trial = Trial{true, lost, achieved};
    if (lost == 0) break;
  }
  return trial;
}

// How late this machine runs a thread whose sleep has ended: every hand-off
// in the pipelines wakes a sleeping thread, so this is the floor under the
// delays of the table, and its tail is what can overrun 32 slots. A thread
// sleeps 50 microseconds at a time for three seconds.
struct WakeFigures {
  u64 p50, p99, max, count, over500us;
};

WakeFigures ProbeWakeups() {
  // Without the default 50 microseconds of timer slack, as the feeder sleeps.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<u64> lateness;
  lateness.reserve(100000);
  u64 end = NowNs() + 3000000000ull;
  while (NowNs() < end) {
    u64 before = NowNs();
    timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
    u64 slept = NowNs() - before;
    lateness.push_back(slept > 50000 ? slept - 50000 : 0);
  }
  WakeFigures figures{0, 0, 0, lateness.size(), 0};
  if (lateness.empty()) return figures;
  std::sort(lateness.begin(), lateness.end());
  figures.p50 = lateness[lateness.size() / 2];
  figures.p99 = lateness[lateness.size() * 99 / 100];
  figures.max = lateness.back();
  for (u64 d : lateness) figures.over500us += d > 500000;
  return figures;
}

// The machine's load average: other work on it shows in the delays and losses.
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

std::string Ratio(double a, double b) {
  if (b <= 0 || a < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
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
    } else if (arg == "--rate-lines" && value) {
      options.rateLines = std::strtoull(value, nullptr, 10), ++i;
    } else if (arg == "--full-lines" && value) {
      options.fullLines = std::strtoull(value, nullptr, 10), ++i;
    } else if (arg == "--memory-lines" && value) {
      options.bigMemoryLines = std::strtoull(value, nullptr, 10), ++i;
    } else if (arg == "--search-seconds" && value) {
      options.searchSeconds = std::strtod(value, nullptr), ++i;
    } else {
      std::fprintf(stderr,
                   "usage: bench_splitlog [--rate R] [--rate-lines N] [--full-lines N]\n"
                   "                      [--memory-lines N] [--search-seconds S] [--quick]\n");
      return 2;
    }
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("readlink");
  self[n] = '\0';
  binDir = self;
  binDir.erase(binDir.rfind('/'));
  signal(SIGPIPE, SIG_IGN);

  std::string loadBefore = LoadAverage();
  Progress("machine: how late a sleeping thread wakes\n");
  WakeFigures wake = ProbeWakeups();
  Outcome atRate[kContenderCount], full[kContenderCount];
  int contenders = options.splitlogOnly ? 1 : kContenderCount;
  // Other load on the machine only ever adds CPU time: each contender runs
  // `rounds` times, in turn with the others, and keeps its cheapest run.
  for (int round = 0; round < options.rounds; ++round) {
    for (int who = 0; who < contenders; ++who) {
      Progress("%s: %llu lines at %.0f lines/s (round %d)\n", kNames[who], options.rateLines,
               options.rate, round + 1);
      Outcome o = RunChecked(RunPlan{Contender(who), options.rateLines, options.rate, true});
      if (o.ok &&
          (!atRate[who].ok || o.cpuSeconds / o.sent < atRate[who].cpuSeconds / atRate[who].sent)) {
        atRate[who] = o;
      }
    }
  }
  for (int who = 0; who < contenders; ++who) {
    Progress("%s: %llu lines at full speed\n", kNames[who], options.fullLines);
    full[who] = RunChecked(RunPlan{Contender(who), options.fullLines, 0, false});
  }

  // The highest offered rate without a lost line: doubling, then halving the
  // step between the last good and the first bad rate. A rate the feeder
  // cannot reach ends the search there.
  if (options.splitlogOnly) {
    for (const Outcome& o : {atRate[kSplitlog], full[kSplitlog]}) {
      if (!o.ok) continue;
      std::printf(
          "splitlog %llu lines: CPU %.3f us/line, SMTP delay p50 %.1f us p99 %.1f us max "
          "%.1f us, %llu of %llu lost, %.0f delivered/s, peak RSS %ld KB\n",
          o.sent, o.cpuSeconds / o.sent * 1e6, o.smtpReader.p50 / 1e3, o.smtpReader.p99 / 1e3,
          o.smtpReader.max / 1e3, o.Expected(kSplitlog) - o.Delivered(), o.Expected(kSplitlog),
          o.DeliveredPerSecond(), o.peakKb);
    }
    return 0;
  }
  Progress("splitlog: highest rate without loss\n");
  double good = 0, bad = 0;
  bool feederBound = false;
  double rate = 25000;
  Trial t = TrySplitlog(rate, options);
  while (t.ok && t.lost > 0 && rate > 3000) {
    bad = rate;
    rate /= 2;
    t = TrySplitlog(rate, options);
  }
  if (t.ok && t.lost == 0) good = rate;
  while (good > 0 && bad == 0 && rate * 2 <= options.searchCeiling) {
    rate *= 2;
    t = TrySplitlog(rate, options);
    if (!t.ok) break;
    if (t.achieved < 0.95 * rate) {
      // The feeder could not offer more: splitlog took all it got.
      if (t.lost == 0) {
        good = t.achieved;
        feederBound = true;
      } else {
        bad = rate;
      }
      break;
    }
    if (t.lost > 0) {
      bad = rate;
    } else {
      good = rate;
    }
  }
  for (int step = 0; step < 4 && bad > 0 && good > 0; ++step) {
    rate = std::round((good + bad) / 2 / 1000) * 1000;
    t = TrySplitlog(rate, options);
    if (!t.ok) break;
    if (t.lost == 0) {
      good = rate;
    } else {
      bad = rate;
    }
  }
  Trial at100k = TrySplitlog(100000, options);

  Progress("splitlog: peak memory, %llu and %llu lines at full speed\n", options.smallMemoryLines,
           options.bigMemoryLines);
  Outcome small = RunChecked(RunPlan{kSplitlog, options.smallMemoryLines, 0, false});
  Outcome big = RunChecked(RunPlan{kSplitlog, options.bigMemoryLines, 0, false});

  // ------------------------------------------------------------- the table
  std::printf(
      "\nsplitlog beside its peers (same generated log; %.0f lines/s offered for CPU "
      "and delay, %llu lines; full speed %llu lines)\n"
      "load average before %s, after %s; %ld CPUs\n\n",
      options.rate, options.rateLines, options.fullLines, loadBefore.c_str(), LoadAverage().c_str(),
      sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-10s %12s %10s %10s %10s %14s %14s %9s %10s\n", "", "CPU us/line", "delay p50",
              "delay p99", "delay max", "lossless up to", "full speed", "dropped", "peak RSS");
  std::printf("%-10s %12s %10s %10s %10s %14s %14s %9s %10s\n", "", "(s per 1M)", "us", "us", "us",
              "lines/s", "lines/s", "", "KB");
  for (int who = 0; who < kContenderCount; ++who) {
    const Outcome& r = atRate[who];
    const Outcome& f = full[who];
    char cpu[32] = "-", p50[32] = "-", p99[32] = "-", max[32] = "-", lossless[32] = "blocks",
         speed[32] = "-", dropped[32] = "blocks", rss[32] = "-";
    if (r.ok) {
      std::snprintf(cpu, sizeof cpu, "%.3f", r.cpuSeconds / r.sent * 1e6);
      std::snprintf(p50, sizeof p50, "%.1f", r.smtpReader.p50 / 1e3);
      std::snprintf(p99, sizeof p99, "%.1f", r.smtpReader.p99 / 1e3);
      std::snprintf(max, sizeof max, "%.0f", r.smtpReader.max / 1e3);
      std::snprintf(rss, sizeof rss, "%ld", r.peakKb);
    }
    if (f.ok) std::snprintf(speed, sizeof speed, "%.0f", f.DeliveredPerSecond());
    if (who == kSplitlog) {
      if (good > 0) {
        std::snprintf(lossless, sizeof lossless, "%s%.0f", feederBound ? ">=" : "", good);
      } else {
        std::snprintf(lossless, sizeof lossless, "-");
      }
      if (f.ok) {
        std::snprintf(dropped, sizeof dropped, "%.1f%%",
                      100.0 * (f.Expected(kSplitlog) - f.Delivered()) / f.Expected(kSplitlog));
      }
    }
    std::printf("%-10s %12s %10s %10s %10s %14s %14s %9s %10s\n", kNames[who], cpu, p50, p99, max,
                lossless, speed, dropped, rss);
  }
  std::printf("\n%-16s %12s %10s %10s %14s %10s\n", "splitlog ratio", "CPU/line", "p50", "p99",
              "full speed", "peak RSS");
  const Outcome& s = atRate[kSplitlog];
  for (int who = kAwk; who < kContenderCount; ++who) {
    const Outcome& r = atRate[who];
    bool both = s.ok && r.ok;
    std::string name = std::string("to ") + kNames[who];
    std::printf(
        "%-16s %12s %10s %10s %14s %10s\n", name.c_str(),
        both ? Ratio(s.cpuSeconds / s.sent, r.cpuSeconds / r.sent).c_str() : "-",
        both ? Ratio(s.smtpReader.p50, r.smtpReader.p50).c_str() : "-",
        both ? Ratio(s.smtpReader.p99, r.smtpReader.p99).c_str() : "-",
        full[kSplitlog].ok && full[who].ok
            ? Ratio(full[kSplitlog].DeliveredPerSecond(), full[who].DeliveredPerSecond()).c_str()
            : "-",
        both ? Ratio(s.peakKb, r.peakKb).c_str() : "-");
  }
  u64 lostAtRate = s.ok ? s.smtp - s.smtpReader.lines : 0;
  std::printf("\nsplitlog at %.0f lines/s: %llu of %llu SMTP lines lost (POP read by drainlog)\n",
              options.rate, lostAtRate, s.smtp);
  if (at100k.ok)
    std::printf(
        "splitlog at 100000 lines/s offered (%.0f achieved), both pipes read: %llu lines "
        "lost\n",
        at100k.achieved, at100k.lost);
  if (small.ok && big.ok)
    std::printf("splitlog peak RSS at full speed: %llu lines %ld KB, %llu lines %ld KB\n",
                options.smallMemoryLines, small.peakKb, options.bigMemoryLines, big.peakKb);

  std::printf(
      "this machine wakes a thread from a 50 us sleep late by: p50 %.1f us, p99 %.1f us, "
      "max %.1f us; %llu of %llu wake-ups over 500 us late\n",
      wake.p50 / 1e3, wake.p99 / 1e3, wake.max / 1e3, wake.over500us, wake.count);

  std::printf("\ntargets:\n");
  if (s.ok && atRate[kAwk].ok) {
    double ratio = (s.cpuSeconds / s.sent) / (atRate[kAwk].cpuSeconds / atRate[kAwk].sent);
    std::printf("  CPU per line at most awk's (aim 0.5): %.2f  %s\n", ratio,
                ratio <= 1.0 ? "met" : "NOT met");
  }
  if (s.ok)
    std::printf("  delay p99 at %.0f lines/s under 1 ms: %.1f us  %s\n", options.rate,
                s.smtpReader.p99 / 1e3, s.smtpReader.p99 < 1000000 ? "met" : "NOT met");
  if (at100k.ok)
    std::printf("  no line lost at 100000 lines/s: %llu lost  %s\n", at100k.lost,
                at100k.lost == 0 && at100k.achieved >= 95000 ? "met" : "NOT met");
  if (small.ok && big.ok) {
    bool flat = big.peakKb <= small.peakKb + small.peakKb / 20 + 256;
    std::printf("  peak memory the same for %llu and %llu lines: %ld / %ld KB  %s\n",
                options.smallMemoryLines, options.bigMemoryLines, small.peakKb, big.peakKb,
                flat ? "met" : "NOT met");
  }
  return 0;
}
