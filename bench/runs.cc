#include "bench/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/children.h"
#include "bench/machine.h"

namespace Runs {

const char* const kNames[kContenderCount] = {
    "splitlog",           "splitlog (before)", "splitlog --queue 1024", "relay",    "awk",
    "awk by line",        "socat+awk",         "socat+awk by line",     "tee+grep", "cat",
    "splitlog 3 readers", "relay 3 readers"};

// The SMTP readers of the contenders with several, the first one counted.
constexpr int kSeveralReaders = 3;

namespace {

using Children::Child;
using Children::Spawn;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The awk split, the same for awk on FIFOs and for socat+awk: on the tag, and
// every line flushed, so that lines go on one by one as splitlog's do. Read
// in blocks, awk waits for its buffer to fill before it splits a line; with
// mawk's -W interactive each read takes what is there, as splitlog's does.
constexpr char kAwkSplit[] =
    "{ t = substr($0, 21, 2)\n"
    "  if (t == \"S \") { print > S; fflush(S) }\n"
    "  else if (t == \"P \") { print > P; fflush(P) }\n"
    "  else { print; fflush() } }";

std::string binDir;
std::string beforePath;
std::vector<std::string> splitlogArgs;
int queueStatus = -1;  // of "splitlog --queue kQueueLines --help": 0 when it takes the option
bool countsCalls = false;

// The processes of one run, with the roles that the figures are read from.
struct Pipeline {
  std::string dir;
  std::vector<Child> children;
  std::vector<std::size_t> splitters;        // their CPU time and memory are the contender's
  std::size_t smtpReader = kNone;            // a bench_reader; for cat, of every line
  std::size_t popReader = kNone;             // a bench_reader, when the POP lines are counted
  std::size_t drainlog = kNone;              // else what reads the POP pipe, if anything
  std::vector<std::size_t> moreSmtpReaders;  // bench_readers not counted, beside smtpReader
  bool readersOnPipes = false;               // the readers are clients of the splitter's pipes
  bool feederOnPipe = false;                 // the feeder serves \PIPE\KorvelTransLog
  bool countCalls = false;                   // each splitter runs under perf stat
  std::vector<std::string> callCounts;       // then the files perf writes its counts to
  int feedFd = -1;  // else it writes here, into the splitter's standard input
  std::size_t feeder = kNone;
  // How long the feeder keeps its pipe open after the last line, for
  // splitlog's writers to pass on what is still queued when it ends. The
  // others pass on every line before they end: a pause would only make their
  // last lines late.
  unsigned lingerMs = 0;

  std::size_t Add(const std::string& name, const Spawn& spawn) {
    children.push_back(Children::Start(name, spawn));
    return children.size() - 1;
  }
  void AddSplitter(const std::string& name, Spawn spawn) {
    if (countCalls) {
      std::string counts = dir + "/calls-" + std::to_string(callCounts.size());
      spawn.argv.insert(spawn.argv.begin(), {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter",
                                             "-o", counts, "--"});
      callCounts.push_back(counts);
    }
    splitters.push_back(Add(name, spawn));
  }
  std::size_t AddReader(const std::string& name, const char* mode, const std::string& what) {
    Spawn s;
    s.argv = {binDir + "/bench_reader", mode, what};
    s.captureStdout = true;
    return Add(name, s);
  }
};

// ---------------------------------------------------------------- readers

// Clients of \PIPE\KorvelSMTPLog and \PIPE\KorvelPOPLog, as viewlog would be;
// drainlog on the POP pipe where its lines are not counted.
void ReadPipes(Pipeline& p, bool drainOnPop, int smtpReaders = 1) {
  p.readersOnPipes = true;
  p.smtpReader = p.AddReader("smtp reader", "--pipe", "KorvelSMTPLog");
  for (int i = 1; i < smtpReaders; ++i)
    p.moreSmtpReaders.push_back(p.AddReader("smtp reader", "--pipe", "KorvelSMTPLog"));
  if (drainOnPop) {
    Spawn d;
    d.argv = {binDir + "/drainlog", "KorvelPOPLog"};
    p.drainlog = p.Add("drainlog", d);
  } else {
    p.popReader = p.AddReader("pop reader", "--pipe", "KorvelPOPLog");
  }
}

// FIFOs "smtp" and "pop" in the run's directory, each with a bench_reader
// (only "smtp" where `popToo` is false).
void ReadFifos(Pipeline& p, bool popToo) {
  std::string smtp = p.dir + "/smtp", pop = p.dir + "/pop";
  mkfifo(smtp.c_str(), 0600);
  p.smtpReader = p.AddReader("smtp reader", "--fifo", smtp);
  if (!popToo) return;
  mkfifo(pop.c_str(), 0600);
  p.popReader = p.AddReader("pop reader", "--fifo", pop);
}

// A pipe into the splitter's standard input; the write end is kept in
// p.feedFd for the feeder, the read end returned.
int FeedPipe(Pipeline& p) {
  int feed[2];
  if (pipe2(feed, O_CLOEXEC) != 0) Children::Fail("pipe");
  p.feedFd = feed[1];
  return feed[0];
}

// ---------------------------------------------------------------- contenders

// splitlog, or the older binary: a client of \PIPE\KorvelTransLog and the
// server of the two output pipes.
void StartSplitlog(Pipeline& p, const RunPlan& plan, const std::string& program) {
  Spawn s;
  s.argv = {program};
  int smtpReaders = plan.who == kSplitlog3 ? kSeveralReaders : 1;
  if (smtpReaders > 1) s.argv.insert(s.argv.end(), {"--readers", std::to_string(smtpReaders)});
  if (plan.who == kSplitlogQueue)
    s.argv.insert(s.argv.end(), {"--queue", std::to_string(kQueueLines)});
  if (program != beforePath) s.argv.insert(s.argv.end(), splitlogArgs.begin(), splitlogArgs.end());
  p.AddSplitter(kNames[plan.who], s);
  ReadPipes(p, plan.drainOnPop, smtpReaders);
  p.feederOnPipe = true;
  p.lingerMs = 300;
}

// The floor of the socket transport: bench_relay on the same pipes, one
// thread, no queue.
void StartRelay(Pipeline& p, const RunPlan& plan) {
  Spawn s;
  s.argv = {binDir + "/bench_relay"};
  int smtpReaders = plan.who == kRelay3 ? kSeveralReaders : 1;
  if (smtpReaders > 1) s.argv.insert(s.argv.end(), {"--smtp-readers", std::to_string(smtpReaders)});
  p.AddSplitter(kNames[plan.who], s);
  ReadPipes(p, plan.drainOnPop, smtpReaders);
  p.feederOnPipe = true;
}

Spawn AwkSplit(const Pipeline& p, int input, bool byLine) {
  Spawn s;
  if (byLine) {
    s.argv = {"mawk", "-W", "interactive"};
  } else {
    s.argv = {"awk"};
  }
  s.argv.insert(s.argv.end(),
                {"-v", "S=" + p.dir + "/smtp", "-v", "P=" + p.dir + "/pop", kAwkSplit});
  s.stdinFd = input;
  return s;
}

// bench_feeder | awk, into two FIFOs.
void StartAwk(Pipeline& p, bool byLine) {
  ReadFifos(p, true);
  int input = FeedPipe(p);
  p.AddSplitter("awk", AwkSplit(p, input, byLine));
  close(input);
}

// What a user would put together for splitlog's job on the same sockets:
// socat reads \PIPE\KorvelTransLog (the socket "korveltranslog" in the pipe
// directory) into the awk split. The outputs stay FIFOs: awk cannot open a
// socket, and a socat behind each output would put two more relays on every
// line. socat retries its connection until the feeder serves the pipe, as
// splitlog waits for it.
void StartSocatAwk(Pipeline& p, bool byLine) {
  ReadFifos(p, true);
  int link[2];
  if (pipe2(link, O_CLOEXEC) != 0) Children::Fail("pipe");
  p.AddSplitter("awk", AwkSplit(p, link[0], byLine));
  close(link[0]);
  Spawn s;
  s.argv = {"socat", "-u", "UNIX-CONNECT:" + p.dir + "/korveltranslog,forever,interval=0.01", "-"};
  s.stdoutFd = link[1];
  p.AddSplitter("socat", s);
  close(link[1]);
  p.feederOnPipe = true;
}

// bench_feeder | tee FIFO > FIFO, each FIFO filtered by a grep for its tag
// into a FIFO with a reader.
void StartTeeGrep(Pipeline& p) {
  ReadFifos(p, true);
  std::string teeSmtp = p.dir + "/tee-smtp", teePop = p.dir + "/tee-pop";
  mkfifo(teeSmtp.c_str(), 0600);
  mkfifo(teePop.c_str(), 0600);
  Spawn g;
  g.argv = {"grep", "--line-buffered", "-E", "^.{20}S "};
  g.stdinFifo = teeSmtp;
  g.stdoutFifo = p.dir + "/smtp";
  p.AddSplitter("grep S", g);
  g.argv = {"grep", "--line-buffered", "-E", "^.{20}P "};
  g.stdinFifo = teePop;
  g.stdoutFifo = p.dir + "/pop";
  p.AddSplitter("grep P", g);
  int input = FeedPipe(p);
  Spawn t;
  t.argv = {"tee", teeSmtp};
  t.stdinFd = input;
  t.stdoutFifo = teePop;
  p.AddSplitter("tee", t);
  close(input);
}

// bench_feeder | cat > FIFO: every line to one reader, the floor of a pipe.
void StartCat(Pipeline& p) {
  ReadFifos(p, false);
  int input = FeedPipe(p);
  Spawn c;
  c.argv = {"cat"};
  c.stdinFd = input;
  c.stdoutFifo = p.dir + "/smtp";
  p.AddSplitter("cat", c);
  close(input);
}

void StartContender(Pipeline& p, const RunPlan& plan) {
  switch (plan.who) {
    case kSplitlog:
      return StartSplitlog(p, plan, binDir + "/splitlog");
    case kBefore:
      return StartSplitlog(p, plan, beforePath);
    case kSplitlogQueue:
      return StartSplitlog(p, plan, binDir + "/splitlog");
    case kRelay:
      return StartRelay(p, plan);
    case kAwk:
      return StartAwk(p, false);
    case kAwkByLine:
      return StartAwk(p, true);
    case kSocatAwk:
      return StartSocatAwk(p, false);
    case kSocatAwkByLine:
      return StartSocatAwk(p, true);
    case kTeeGrep:
      return StartTeeGrep(p);
    case kCat:
      return StartCat(p);
    case kSplitlog3:
      return StartSplitlog(p, plan, binDir + "/splitlog");
    case kRelay3:
      return StartRelay(p, plan);
    case kContenderCount:
      break;
  }
}

// ---------------------------------------------------------------- the run

bool Said(const Child& child, const char* text) {
  return child.captured.find(text) != std::string::npos;
}

// Waits until every process is up and asleep and the pipe readers hold their
// pipes, so that no line finds its pipe without a reader and no contender is
// measured while it is still starting; false when one ends or 20 s pass.
bool Settle(Pipeline& p) {
  int drainSeen = 0;
  int settled = 0;
  bool up = Children::Pump(
      p.children,
      [&] {
        bool early = false;
        bool asleep = true;
        for (const Child& c : p.children) {
          early = early || c.exited;
          asleep = asleep && Children::Sleeping(c.pid);
        }
        bool readers = true;
        if (p.readersOnPipes) {
          if (p.drainlog != kNone)
            drainSeen = Children::HoldsSocket(p.children[p.drainlog].pid) ? drainSeen + 1 : 0;
          for (std::size_t more : p.moreSmtpReaders)
            readers = readers && Said(p.children[more], "connected\n");
          readers =
              readers && Said(p.children[p.smtpReader], "connected\n") &&
              (p.drainlog != kNone ? drainSeen >= 3 : Said(p.children[p.popReader], "connected\n"));
        }
        settled = readers && asleep ? settled + 1 : 0;
        return settled >= 3 || early;
      },
      20);
  for (const Child& c : p.children) up = up && !c.exited;
  return up;
}

void StartFeeder(Pipeline& p, const RunPlan& plan) {
  Spawn f;
  f.isFeeder = true;
  f.argv = {binDir + "/bench_feeder"};
  if (p.feederOnPipe) {
    f.argv.insert(f.argv.end(),
                  {"--pipe", "KorvelTransLog", "--linger", std::to_string(p.lingerMs)});
  } else {
    f.argv.push_back("--stdout");
    f.stdoutFd = p.feedFd;
  }
  f.argv.insert(f.argv.end(), {"--lines", std::to_string(plan.lines), "--rate",
                               std::to_string(static_cast<u64>(plan.rate))});
  f.captureStderr = true;
  p.feeder = p.Add("feeder", f);
  if (p.feedFd >= 0) close(p.feedFd);
  p.feedFd = -1;
}

bool ReadFigures(const Child& child, ReaderFigures& figures) {
  figures.present = true;
  const std::string& t = child.captured;
  return Children::Field(t, "lines", figures.lines) &&
         Children::Field(t, "mangled", figures.mangled) &&
         Children::Field(t, "p50_ns", figures.p50) && Children::Field(t, "p99_ns", figures.p99) &&
         Children::Field(t, "max_ns", figures.max) &&
         Children::Field(t, "first_ns", figures.first) &&
         Children::Field(t, "last_ns", figures.last);
}

double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double OwnCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// The system calls that perf stat counted for one splitter: the number
// before ",,raw_syscalls:sys_enter" in its CSV output.
bool ReadCallCount(const std::string& path, u64& calls) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  bool found = false;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strstr(line, "raw_syscalls:sys_enter") == nullptr) continue;
    char* end = nullptr;
    unsigned long long n = std::strtoull(line, &end, 10);
    found = end != line && *end == ',';
    calls += n;
  }
  std::fclose(file);
  return found;
}

// The exit status of a command run to its end, its output thrown away; -1
// when it could not be run or did not end within 10 s.
int StatusOf(const std::vector<std::string>& argv) {
  std::vector<Child> children;
  Spawn s;
  s.argv = argv;
  s.captureStderr = true;
  children.push_back(Children::Start(argv[0], s));
  if (!Children::Pump(
          children, [&] { return Children::AllDone(children); }, 10)) {
    Children::KillAll(children);
    return -1;
  }
  const Child& c = children[0];
  return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
}

// The figures of a run whose processes have all ended; an empty text, or
// what went wrong.
std::string Gather(const Pipeline& p, const RunPlan& plan, Outcome& outcome) {
  for (std::size_t i : p.splitters) {
    const Child& c = p.children[i];
    outcome.cpuSeconds += CpuSeconds(c.usage);
    outcome.peakKb += c.usage.ru_maxrss;
    outcome.switches += c.usage.ru_nvcsw + c.usage.ru_nivcsw;
    outcome.involuntary += c.usage.ru_nivcsw;
    if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) return c.name + " failed";
  }
  if (p.countCalls) {
    outcome.callsCounted = true;
    for (const std::string& counts : p.callCounts)
      outcome.callsCounted = ReadCallCount(counts, outcome.calls) && outcome.callsCounted;
  }
  const std::string& report = p.children[p.feeder].captured;
  if (!Children::Field(report, "sent", outcome.sent) ||
      !Children::Field(report, "smtp", outcome.smtp) ||
      !Children::Field(report, "pop", outcome.pop) ||
      !Children::Field(report, "other", outcome.other) ||
      !Children::Field(report, "first_ns", outcome.firstWrite) ||
      !Children::Field(report, "last_ns", outcome.lastWrite) || outcome.sent != plan.lines) {
    return "the feeder failed: " + report;
  }
  if (!ReadFigures(p.children[p.smtpReader], outcome.smtpReader) ||
      (p.popReader != kNone && !ReadFigures(p.children[p.popReader], outcome.popReader))) {
    return "a reader failed";
  }
  if (outcome.smtpReader.mangled + outcome.popReader.mangled > 0) {
    return "a reader received mangled lines";
  }
  return "";
}

}  // namespace

void SetPrograms(const std::string& dir, const std::string& before) {
  binDir = dir;
  beforePath = before;
  // A splitlog that does not know the option refuses it with the usage
  // status, 2, before it looks at --help.
  queueStatus = StatusOf({binDir + "/splitlog", "--queue", std::to_string(kQueueLines), "--help"});
  countsCalls = StatusOf({"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", "/dev/null",
                          "--", "true"}) == 0;
}

void SetSplitlogArgs(const std::vector<std::string>& words) { splitlogArgs = words; }

bool HasBefore() { return !beforePath.empty(); }
bool TakesQueue() { return queueStatus == 0; }
int QueueRefusal() { return queueStatus; }
bool CountsCalls() { return countsCalls; }

ProbeFigures Probe() {
  ProbeFigures figures;
  std::vector<Child> children;
  Spawn s;
  s.argv = {binDir + "/bench_probe"};
  s.captureStdout = true;
  children.push_back(Children::Start("probe", s));
  if (!Children::Pump(
          children, [&] { return Children::AllDone(children); }, 10)) {
    Children::KillAll(children);
    return figures;
  }
  const std::string& t = children[0].captured;
  figures.ok = Children::Field(t, "timer_p50_ns", figures.timerP50) &&
               Children::Field(t, "timer_p99_ns", figures.timerP99) &&
               Children::Field(t, "wake_p50_ns", figures.wakeP50) &&
               Children::Field(t, "wake_p99_ns", figures.wakeP99) &&
               Children::Field(t, "wake_max_ns", figures.wakeMax) &&
               Children::Field(t, "wake_count", figures.count);
  return figures;
}

Outcome Run(const RunPlan& plan) {
  Outcome outcome;
  if (plan.probe) outcome.probe = Probe();
  Pipeline p;
  p.dir = Children::MakePipeDir();
  p.countCalls = plan.countCalls && countsCalls;
  setenv("KORVEL_PIPE_DIR", p.dir.c_str(), 1);
  setenv("LC_ALL", "C", 1);
  outcome.loadStart = Machine::LoadAverage();
  u64 start = Children::NowNs();
  double busyStart = Machine::BusySeconds();
  double ownStart = OwnCpuSeconds();
  StartContender(p, plan);
  double limit = 60 + (plan.rate > 0 ? 3 * plan.lines / plan.rate : plan.lines / 20000.0);
  if (!Settle(p)) {
    outcome.error = "the pipeline did not start";
  } else {
    StartFeeder(p, plan);
    if (!Children::Pump(
            p.children, [&] { return Children::AllDone(p.children); }, limit))
      outcome.error = "the run did not end in time";
  }
  double busy = Machine::BusySeconds() - busyStart;
  double ours = OwnCpuSeconds() - ownStart;
  for (const Child& c : p.children) ours += CpuSeconds(c.usage);
  double seconds = (Children::NowNs() - start) / 1e9;
  outcome.othersBusy = seconds > 0 && busy > ours ? (busy - ours) / seconds : 0;
  outcome.loadEnd = Machine::LoadAverage();
  if (!outcome.error.empty()) {
    if (p.feedFd >= 0) close(p.feedFd);
    Children::KillAll(p.children);
  } else {
    outcome.error = Gather(p, plan, outcome);
    outcome.ok = outcome.error.empty();
  }
  Children::RemoveDir(p.dir);
  if (!outcome.ok) {
    std::fprintf(stderr, "bench_splitlog: %s, %llu lines at %.0f/s: %s\n", kNames[plan.who],
                 plan.lines, plan.rate, outcome.error.c_str());
  }
  return outcome;
}

}  // namespace Runs
