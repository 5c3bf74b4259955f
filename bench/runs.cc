#include "bench/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/children.h"

namespace Runs {

const char* const kNames[kContenderCount] = {"splitlog", "splitlog (before)",  "relay",
                                             "awk",      "socat+awk",          "tee+grep",
                                             "cat",      "splitlog 3 readers", "relay 3 readers"};

// The SMTP readers of the contenders with several, the first one counted.
constexpr int kSeveralReaders = 3;

namespace {

using Children::Child;
using Children::Spawn;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The awk split, the same for awk on FIFOs and for socat+awk: on the tag, and
// every line flushed, so that lines go on one by one as splitlog's do.
constexpr char kAwkSplit[] =
    "{ t = substr($0, 21, 2)\n"
    "  if (t == \"S \") { print > S; fflush(S) }\n"
    "  else if (t == \"P \") { print > P; fflush(P) }\n"
    "  else { print; fflush() } }";

std::string binDir;
std::string beforePath;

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
  void AddSplitter(const std::string& name, const Spawn& spawn) {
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
  if (plan.queue > 0) s.argv.insert(s.argv.end(), {"--queue", std::to_string(plan.queue)});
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

Spawn AwkSplit(const Pipeline& p, int input) {
  Spawn s;
  s.argv = {"awk", "-v", "S=" + p.dir + "/smtp", "-v", "P=" + p.dir + "/pop", kAwkSplit};
  s.stdinFd = input;
  return s;
}

// bench_feeder | awk, into two FIFOs.
void StartAwk(Pipeline& p) {
  ReadFifos(p, true);
  int input = FeedPipe(p);
  p.AddSplitter("awk", AwkSplit(p, input));
  close(input);
}

// What a user would put together for splitlog's job on the same sockets:
// socat reads \PIPE\KorvelTransLog (the socket "korveltranslog" in the pipe
// directory) into the awk split. The outputs stay FIFOs: awk cannot open a
// socket, and a socat behind each output would put two more relays on every
// line. socat retries its connection until the feeder serves the pipe, as
// splitlog waits for it.
void StartSocatAwk(Pipeline& p) {
  ReadFifos(p, true);
  int link[2];
  if (pipe2(link, O_CLOEXEC) != 0) Children::Fail("pipe");
  p.AddSplitter("awk", AwkSplit(p, link[0]));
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
    case kRelay:
      return StartRelay(p, plan);
    case kAwk:
      return StartAwk(p);
    case kSocatAwk:
      return StartSocatAwk(p);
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

// The figures of a run whose processes have all ended; an empty text, or
// what went wrong.
std::string Gather(const Pipeline& p, const RunPlan& plan, Outcome& outcome) {
  for (std::size_t i : p.splitters) {
    const Child& c = p.children[i];
    outcome.cpuSeconds += CpuSeconds(c.usage);
    outcome.peakKb += c.usage.ru_maxrss;
    if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) return c.name + " failed";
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
}

bool HasBefore() { return !beforePath.empty(); }

Outcome Run(const RunPlan& plan) {
  Outcome outcome;
  Pipeline p;
  p.dir = Children::MakePipeDir();
  setenv("KORVEL_PIPE_DIR", p.dir.c_str(), 1);
  setenv("LC_ALL", "C", 1);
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
