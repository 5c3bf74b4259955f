// How the programs stop when they are asked to by other means than a typed
// Ctrl+C: SIGTERM and SIGHUP (kill, a service manager's stop, a closed
// terminal) take the Ctrl+Break path in splitlog and viewlog, and end drainlog
// and feedlog by the signal itself, cleanly; and a break ends the
// program even while its console takes nothing (`splitlog | less` scrolled
// back, a stalled journal, a terminal whose output is stopped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::GettingData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::OnConsole;

std::vector<std::string> Missing(const Harness::PipeDir& dir,
                                 const std::vector<std::string>& files) {
  std::vector<std::string> there;
  for (const std::string& file : files)
    if (std::filesystem::exists(std::filesystem::symlink_status(dir.File(file))))
      there.push_back(file);
  return there;
}

// A program at work: splitlog and viewlog reading, drainlog reading,
// feedlog serving and waiting for its reader.
struct Running {
  Harness::PipeDir dir;
  Harness::PipeServer server;  // viewlog's and drainlog's pipe
  Harness::Child feedlog;      // splitlog's
  Harness::Child program;
};

bool Start(Running& run, const std::string& program) {
  Harness::SpawnOptions input;
  input.inputPipe = true;
  if (program == "splitlog") {
    run.feedlog = Harness::Spawn("feedlog", {}, run.dir, input);
    run.program = Harness::Spawn("splitlog", {}, run.dir);
    return Harness::WaitForOutput(run.program, kOpened);
  }
  if (program == "feedlog") {
    run.program = Harness::Spawn("feedlog", {}, run.dir, input);
    return WaitUntil([&] { return std::filesystem::exists(run.dir.File("korveltranslog")); });
  }
  const char* name = program == "viewlog" ? "KorvelSMTPLog" : "KorvelTransLog";
  if (run.server.Create(name) != NO_ERROR) return false;
  run.program = Harness::Spawn(program, {}, run.dir);
  return run.server.WaitForClient();
}

TEST(Stopping, TerminateAndHangUpEndEveryProgramCleanly) {
  struct Case {
    std::string program;
    bool bySignal;  // the signal itself ends it, or else its orderly end with 0
    std::string output;
    std::vector<std::string> files;  // of the pipes it serves, which must be gone
  };
  const Case programs[] = {
      {"splitlog",
       false,
       kOpening + kOpened + kTerminated + kFinished,
       {"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"}},
      {"viewlog", false, GettingData("KorvelSMTPLog") + kTerminated + kFinished, {}},
      // No orderly end of their own: a stop asked for ends them by the
      // signal, so that a shell sees 128+N and a service manager a clean
      // stop, and writes nothing.
      {"drainlog", true, "", {}},
      {"feedlog", true, "", {"korveltranslog", "korveltranslog.LCK", "korveltranslog.NEW"}},
  };
  for (int signal : {SIGTERM, SIGHUP}) {
    for (const Case& c : programs) {
      std::string what = c.program + " on signal " + std::to_string(signal);
      Running run;
      ASSERT_TRUE(Start(run, c.program)) << what;
      Harness::Break(run.program, signal);
      EXPECT_EQ(Harness::WaitExit(run.program), c.bySignal ? Harness::Signalled(signal) : 0)
          << what;
      EXPECT_EQ(run.program.output, c.output) << what;
      EXPECT_EQ(Missing(run.dir, c.files), std::vector<std::string>{}) << what << ": left behind";
    }
  }
}

// A terminal closed under the program (its window closed, the ssh
// connection lost) sends it SIGHUP: splitlog and viewlog end in their orderly
// way, though the closing lines have nowhere to go, and splitlog removes its
// pipes.
TEST(Stopping, AClosedTerminalEndsTheProgramInItsOrderlyWay) {
  for (std::string program : {"splitlog", "viewlog"}) {
    Harness::PipeDir dir;
    Harness::Terminal terminal;
    ASSERT_TRUE(terminal.Open(25, 80));
    ASSERT_TRUE(terminal.Start(program, {}, dir, {"TERM=xterm"}));
    ASSERT_TRUE(terminal.WaitFor(program == "splitlog" ? "Opening pipe" : "Getting data from pipe"))
        << program;
    if (program == "splitlog") {
      ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("korvelpoplog")); }));
    }
    close(terminal.master);
    terminal.master = -1;
    terminal.hungUp = true;  // nothing more to take in
    EXPECT_EQ(terminal.WaitExit(), 0) << program;
    EXPECT_EQ(
        Missing(dir, {"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"}),
        std::vector<std::string>{})
        << program << ": left behind";
  }
}

// Whether the process's main thread waits in a write (its only writes are
// to its console), as the kernel tells.
bool WaitsInAWrite(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return static_cast<bool>(file >> call) && call == SYS_write;
}

std::string NumberedLine(int n) {
  char line[64];
  std::snprintf(line, sizeof line, "2024-05-01 10:00:00 - unrouted %06d\r\n", n);
  return line;
}

// A console that takes nothing, as the test sets it up, and what it showed.
struct StalledConsole {
  int pipe[2] = {-1, -1};      // a pipe this test never reads, of one page
  Harness::Terminal terminal;  // or a terminal whose output is stopped (Ctrl+S)
  ~StalledConsole() {
    if (pipe[0] >= 0) close(pipe[0]);
    if (pipe[1] >= 0) close(pipe[1]);
  }
};

// splitlog and viewlog hold back while their console is stalled, and lose
// none of its lines; a break (SIGINT, as `kill -INT` or the service sends
// it) then ends the wait. The closing lines cannot be shown, and the
// program ends at once all the same, with status 0 and its pipes removed.
TEST(Stopping, ABreakEndsAProgramWhoseConsoleTakesNothing) {
  struct Case {
    std::string program;
    bool terminal;  // else a pipe
  };
  const Case cases[] = {
      {"splitlog", false},
      {"splitlog", true},
      {"viewlog", false},
      {"viewlog", true},
  };
  for (const Case& c : cases) {
    std::string what = c.program + (c.terminal ? " on a stopped terminal" : " on a full pipe");
    Harness::PipeDir dir;
    StalledConsole console;
    Harness::PipeServer server;  // viewlog's pipe
    Harness::Child feedlog;      // splitlog's
    pid_t pid = -1;
    Harness::Child child;
    bool splitlog = c.program == "splitlog";
    if (splitlog) {
      Harness::SpawnOptions input;
      input.inputPipe = true;
      feedlog = Harness::Spawn("feedlog", {}, dir, input);
    } else {
      ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
    }
    if (c.terminal) {
      ASSERT_TRUE(console.terminal.Open(25, 80));
      ASSERT_TRUE(console.terminal.Start(c.program, {}, dir, {"TERM=xterm"}));
      pid = console.terminal.pid;
      ASSERT_TRUE(console.terminal.WaitFor(splitlog ? "Opening pipe" : "Getting data from pipe"));
      console.terminal.Type("\x13");  // Ctrl+S: the terminal shows nothing more
    } else {
      ASSERT_EQ(pipe2(console.pipe, O_CLOEXEC), 0);
      ASSERT_GT(fcntl(console.pipe[1], F_SETPIPE_SZ, 4096), 0);
      Harness::SpawnOptions options;
      options.outputFd = console.pipe[1];
      child = Harness::Spawn(c.program, {}, dir, options);
      close(console.pipe[1]);
      console.pipe[1] = -1;
      pid = child.pid;
    }
    if (!splitlog) {
      ASSERT_TRUE(server.WaitForClient()) << what;
    }

    // Numbered lines, one at a time, until the program waits in a write to
    // its console.
    int fed = 0;
    bool held = WaitUntil([&] {
      if (WaitsInAWrite(pid)) return true;
      std::string line = NumberedLine(fed++);
      return !(splitlog ? Harness::WriteInput(feedlog, line) : server.Write(line) == NO_ERROR);
    });
    ASSERT_TRUE(held && WaitsInAWrite(pid)) << what << ": never held by its console";

    auto start = std::chrono::steady_clock::now();
    int status;
    if (c.terminal) {
      console.terminal.Kill(SIGINT);
      status = console.terminal.WaitExit();
    } else {
      Harness::Break(child, SIGINT);
      status = Harness::WaitExit(child);
    }
    long stopped = MillisecondsSince(start);
    EXPECT_EQ(status, 0) << what;
    std::printf("%s: ended %ld ms after the break\n", what.c_str(), stopped);
    if (splitlog) {
      EXPECT_EQ(
          Missing(dir, {"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"}),
          std::vector<std::string>{})
          << what << ": left behind";
    }

    // What the pipe holds is the console's text from its start, in order,
    // with no line left out: the lines fed, up to where it stalled.
    if (!c.terminal) {
      std::string shown;
      char buffer[4096];
      fcntl(console.pipe[0], F_SETFL, O_NONBLOCK);
      for (ssize_t n; (n = read(console.pipe[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(n));
      std::string all = splitlog ? kOpening + kOpened : GettingData("KorvelSMTPLog");
      for (int n = 0; n < fed; ++n) all += OnConsole(NumberedLine(n));
      EXPECT_GT(shown.size(), 2048u) << what << ": the console was not full";
      EXPECT_EQ(shown, all.substr(0, shown.size())) << what;
    }
  }
}

}  // namespace
