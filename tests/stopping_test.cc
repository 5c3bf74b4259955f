// How the programs stop when they are asked to by other means than a typed
// Ctrl+C: SIGTERM and SIGHUP (kill, a service manager's stop, a closed
// terminal) take the Ctrl+Break path in splitlog and viewlog, which then say
// that a signal stopped them, not the keyboard, and end drainlog
// and feedlog by the signal itself, cleanly; and a break ends the
// program even while its console takes nothing (`splitlog | less` scrolled
// back, a stalled journal, a terminal whose output is stopped), which until
// then holds the program, and its writer, back without losing a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::GettingData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::kTerminatedBySignal;
using ConsoleText::OnConsole;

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
       kOpening + kOpened + kTerminatedBySignal + kFinished,
       {"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"}},
      {"viewlog", false, GettingData("KorvelSMTPLog") + kTerminatedBySignal + kFinished, {}},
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
      EXPECT_EQ(run.dir.LeftOf(c.files), std::vector<std::string>{}) << what << ": left behind";
    }
  }
}

// SIGUSR1, which asks splitlog for its counts, may be sent to every program
// of a service (systemctl kill -s USR1 on a recorder): viewlog and drainlog
// have nothing to tell and ignore it, while they wait for the pipe and while
// they read it, and end at the end of the data as ever, having written
// nothing more.
TEST(Stopping, AStatusRequestEndsNeitherViewlogNorDrainlog) {
  struct Case {
    std::string program;
    std::string pipe;
    std::string before;  // its console before the pipe's text
    bool showsText;
  };
  const Case cases[] = {
      {"viewlog", "KorvelSMTPLog", GettingData("KorvelSMTPLog"), true},
      {"drainlog", "KorvelTransLog", "", false},
  };
  const std::string first = "2024-05-01 10:00:00 S first\r\n";
  const std::string second = "2024-05-01 10:00:01 S second\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Harness::PipeDir dir;
    Harness::SpawnOptions options;
    options.captureErrors = true;
    Harness::Child child = Harness::Spawn(c.program, {}, dir, options);
    // Its main is running: viewlog has said what it waits for, drainlog
    // has its stop signals caught.
    if (c.showsText) {
      ASSERT_TRUE(Harness::WaitForOutput(child, c.before));
    } else {
      ASSERT_TRUE(Harness::WaitUntilCaught(child, SIGTERM));
    }
    for (int n = 0; n < 3; ++n) Harness::Kill(child, SIGUSR1);

    Harness::PipeServer server;
    ASSERT_EQ(server.Create(c.pipe), NO_ERROR);
    ASSERT_TRUE(server.WaitForClient()) << "status " << Harness::WaitExit(child, 0);
    ASSERT_EQ(server.Write(first), NO_ERROR);
    if (c.showsText) {
      ASSERT_TRUE(Harness::WaitForOutput(child, OnConsole(first)));
    }
    for (int n = 0; n < 3; ++n) Harness::Kill(child, SIGUSR1);
    ASSERT_EQ(server.Write(second), NO_ERROR);
    server.Close();
    EXPECT_EQ(Harness::WaitExit(child), 0);
    EXPECT_EQ(child.output, c.showsText ? c.before + OnConsole(first + second) +
                                              ConsoleText::kEndOfData + kFinished
                                        : "");
    EXPECT_EQ(Harness::ErrorOutput(child), "");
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
        dir.LeftOf({"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"}),
        std::vector<std::string>{})
        << program << ": left behind";
  }
}

// Whether the process's main thread waits for its console to take bytes, as
// the kernel tells: in a write or in a poll for room (its only other waits
// are reads and sleeps).
bool WaitsForItsConsole(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  if (!(file >> call)) return false;
#ifdef SYS_poll
  if (call == SYS_poll) return true;
#endif
  return call == SYS_write || call == SYS_ppoll;
}

std::string NumberedLine(int n) {
  char line[64];
  std::snprintf(line, sizeof line, "2024-05-01 10:00:00 - unrouted %06d\r\n", n);
  return line;
}

// A console that takes nothing, as the test sets it up, and what it showed.
struct StalledConsole {
  int pipe[2] = {-1, -1};      // a pipe (or socket) this test never reads, of one page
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
      // The whole line (the terminal adds a CR of its own to its end): the
      // terminal is stopped only once viewlog has no more to write before it
      // opens its pipe.
      ASSERT_TRUE(console.terminal.WaitFor(
          splitlog ? "Opening pipe" : "Getting data from pipe \\PIPE\\KorvelSMTPLog\r"));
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
      if (WaitsForItsConsole(pid)) return true;
      std::string line = NumberedLine(fed++);
      return !(splitlog ? Harness::WriteInput(feedlog, line) : server.Write(line) == NO_ERROR);
    });
    ASSERT_TRUE(held && WaitsForItsConsole(pid)) << what << ": never held by its console";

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
    // A quarter of a second of closing time, and room for a loaded machine.
    EXPECT_LT(stopped, 3000) << what;
    std::printf("%s: ended %ld ms after the break\n", what.c_str(), stopped);
    if (splitlog) {
      EXPECT_EQ(
          dir.LeftOf({"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"}),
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

// A console that takes nothing for a while (`splitlog | less` scrolled
// back) holds splitlog, and through it the mail server, back: the server's
// writes wait, far more than the kernel buffers on the way, and once the
// console is read again every line comes, in order, none dropped. viewlog
// holds its pipe's writer back the same way.
// promise: readme.pipes-never-hold-back
TEST(SlowConsole, HoldsTheWriterBackAndLosesNoLine) {
  struct Case {
    std::string program;
    std::string pipe;    // the program's input, served here
    std::string before;  // its console lines before the pipe's text
  };
  const Case cases[] = {
      {"splitlog", "KorvelTransLog", kOpening + kOpened},
      {"viewlog", "KorvelSMTPLog", GettingData("KorvelSMTPLog")},
  };
  // About 4 MB of lines for the console: many times what the socket and the
  // console's pipe of one page hold between the writer and this test.
  std::string text;
  for (int n = 0; n < 100000; ++n) text += NumberedLine(n);
  for (const Case& c : cases) {
    const std::string& what = c.program;
    Harness::PipeDir dir;
    StalledConsole console;
    ASSERT_EQ(pipe2(console.pipe, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(console.pipe[1], F_SETPIPE_SZ, 4096), 0);
    Harness::PipeServer server;
    ASSERT_EQ(server.Create(c.pipe), NO_ERROR) << what;
    Harness::SpawnOptions options;
    options.outputFd = console.pipe[1];
    Harness::Child child = Harness::Spawn(c.program, {}, dir, options);
    close(console.pipe[1]);
    console.pipe[1] = -1;
    ASSERT_TRUE(server.WaitForClient()) << what;

    std::future<APIRET> written =
        std::async(std::launch::async, [&] { return server.Write(text); });
    // Should an assertion fail, the console's end goes before the future,
    // whose end waits for the write: the program, and the writer, get on.
    struct CloseFirst {
      int& fd;
      ~CloseFirst() {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    } closeFirst{console.pipe[0]};
    ASSERT_TRUE(WaitUntil([&] { return WaitsForItsConsole(child.pid); }))
        << what << ": never held by its console";
    // Held: neither the program nor the writer gets on while nobody reads.
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << what << ": the writer was not held back";
    EXPECT_TRUE(WaitsForItsConsole(child.pid)) << what;

    std::string shown;
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = read(console.pipe[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(written.get(), NO_ERROR) << what;
    server.Close();
    EXPECT_EQ(Harness::WaitExit(child), 0) << what;
    reader.join();
    EXPECT_TRUE(shown == c.before + OnConsole(text) + ConsoleText::kEndOfData + kFinished)
        << what << ": " << shown.size() << " bytes shown of "
        << (c.before + OnConsole(text) + ConsoleText::kEndOfData + kFinished).size();
  }
}

const std::vector<std::string> kSplitlogFiles = {"korvelsmtplog", "korvelsmtplog.LCK",
                                                 "korvelpoplog", "korvelpoplog.LCK"};

std::string SmtpLine(int n) {
  char line[64];
  std::snprintf(line, sizeof line, "2024-05-01 10:00:00 S line %06d\r\n", n);
  return line;
}

// A pipe of one page that this test never reads, for standard output and
// standard error alike.
bool MakeStalledPipe(StalledConsole& console) {
  return pipe2(console.pipe, O_CLOEXEC) == 0 && fcntl(console.pipe[1], F_SETPIPE_SZ, 4096) > 0;
}

// splitlog on a served transaction log, its standard error a pipe of one
// page that is full before it starts and that this test never reads.
const std::string kFullPage(4096, 'x');

void StartWithFullErrors(const Harness::PipeDir& dir, StalledConsole& errors,
                         Harness::PipeServer& server, Harness::Child& splitlog) {
  ASSERT_TRUE(MakeStalledPipe(errors));
  ASSERT_EQ(write(errors.pipe[1], kFullPage.data(), kFullPage.size()), 4096);
  pollfd room{errors.pipe[1], POLLOUT, 0};
  ASSERT_EQ(poll(&room, 1, 0), 0) << "the pipe still has room";
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::SpawnOptions options;
  options.errorFd = errors.pipe[1];
  splitlog = Harness::Spawn("splitlog", {}, dir, options);
  close(errors.pipe[1]);
  errors.pipe[1] = -1;
  ASSERT_TRUE(server.WaitForClient());
}

// Or a socket with the smallest buffer, as a journal's stream is.
bool MakeStalledSocket(StalledConsole& console) {
  int smallest = 1;
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, console.pipe) == 0 &&
         setsockopt(console.pipe[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) == 0;
}

// Standard output and standard error on one pipe or socket that nobody reads
// (`splitlog 2>&1 | less` scrolled back, a stalled journal), lines dropped
// because the SMTP pipe's reader stopped reading, and status requests that
// cannot be answered: a stop still ends splitlog within the closing time and
// the time its queued lines are given, with its pipes removed.
TEST(Stopping, AStalledStandardErrorHoldsNoStop) {
  struct Case {
    const char* console;
    bool (*make)(StalledConsole&);
    int signal;
  };
  const Case cases[] = {
      {"a pipe", MakeStalledPipe, SIGINT},
      {"a pipe", MakeStalledPipe, SIGTERM},
      {"a socket", MakeStalledSocket, SIGINT},
  };
  for (const Case& c : cases) {
    const int signal = c.signal;
    const std::string what = std::string(strsignal(signal)) + " on " + c.console;
    Harness::PipeDir dir;
    StalledConsole console;
    ASSERT_TRUE(c.make(console)) << what;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    Harness::SpawnOptions options;
    options.outputFd = options.errorFd = console.pipe[1];
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, options);
    // The test keeps the open file that splitlog's standard output and
    // error are, as a shell shares its terminal with the programs it starts.
    const int shared = console.pipe[1];
    ASSERT_TRUE(server.WaitForClient()) << what;

    Harness::PipeClient reader;
    SplitlogReaders::Probes probes =
        SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S');
    ASSERT_GT(probes.arrived, 0) << what << ": the reader did not get in";
    std::string smtp;
    for (int n = 0; n < 100; ++n) smtp += SmtpLine(n);
    ASSERT_EQ(server.Write(smtp), NO_ERROR) << what;

    int fed = 0;
    bool held = WaitUntil([&] {
      if (WaitsForItsConsole(splitlog.pid)) return true;
      return server.Write(NumberedLine(fed++)) != NO_ERROR;
    });
    ASSERT_TRUE(held && WaitsForItsConsole(splitlog.pid)) << what << ": never held by its console";
    for (int n = 0; n < 10; ++n) Harness::Kill(splitlog, SIGUSR1);

    // Its flags must stay as they are all through the stop.
    std::atomic<bool> watching{true};
    std::atomic<bool> madeNonBlocking{false};
    std::thread watch([&] {
      for (; watching.load(); std::this_thread::yield())
        if ((fcntl(shared, F_GETFL) & O_NONBLOCK) != 0) madeNonBlocking.store(true);
    });
    auto start = std::chrono::steady_clock::now();
    Harness::Break(splitlog, signal);
    int status = Harness::WaitExit(splitlog);
    long stopped = MillisecondsSince(start);
    watching.store(false);
    watch.join();
    EXPECT_EQ(status, 0) << what;
    EXPECT_LT(stopped, 3000) << what;
    EXPECT_FALSE(madeNonBlocking.load()) << what << ": the shared file was made non-blocking";
    std::printf("%s with a stalled standard error: ended %ld ms after it\n", what.c_str(), stopped);
    EXPECT_EQ(dir.LeftOf(kSplitlogFiles), std::vector<std::string>{}) << what << ": left behind";
  }
}

// Standard error full for a moment well after the break (a journal that
// falls behind while splitlog gives a stalled reader its second): the
// closing time is the time spent waiting for room, not the time since the
// break, so the drop line waits for the room and goes out whole.
TEST(Stopping, StandardErrorFullWellAfterTheBreakStillGetsTheDropLine) {
  Harness::PipeDir dir;
  StalledConsole errors;
  Harness::PipeServer server;
  // Full from the start, so that it is full when the drop line comes.
  Harness::Child splitlog;
  ASSERT_NO_FATAL_FAILURE(StartWithFullErrors(dir, errors, server, splitlog));

  // A reader that takes the probes and then nothing: the lines after them,
  // ten at a time, each ten routed before the next, fill what the kernel
  // holds and the queue, and the rest are dropped.
  Harness::PipeClient reader;
  SplitlogReaders::Probes probes =
      SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S');
  ASSERT_GT(probes.arrived, 0) << "the reader did not get in";
  constexpr int kLines = 200;
  for (int n = 0; n < kLines; n += 10) {
    std::string lines;
    for (int i = n; i < n + 10; ++i) lines += SmtpLine(i);
    const std::string routed = "2024-05-01 10:00:01 - routed to " + std::to_string(n) + "\r\n";
    ASSERT_EQ(server.Write(lines + routed), NO_ERROR);
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(routed)));
  }

  // One break, seen once splitlog says so (ThreadSanitizer may lose one).
  auto start = std::chrono::steady_clock::now();
  bool seen = false;
  for (int sent = 0; sent < 20 && !seen; ++sent) {
    Harness::Kill(splitlog, SIGINT);
    seen = Harness::WaitForOutput(splitlog, kTerminated, 1);
  }
  ASSERT_TRUE(seen) << "splitlog did not take the break";

  // The stalled reader holds the end for a second; then the drop line finds
  // standard error full, and is read as soon as splitlog waits for room.
  bool ended = false;
  ASSERT_TRUE(WaitUntil([&] {
    ended = Harness::WaitExit(splitlog, 0) != Harness::kTimedOut;
    return ended || WaitsForItsConsole(splitlog.pid);
  }));
  long waitedAt = MillisecondsSince(start);
  // Read to its end, which comes when splitlog has gone.
  std::string shown;
  char buffer[4096];
  for (pollfd ready{errors.pipe[0], POLLIN, 0};
       poll(&ready, 1, static_cast<int>(Harness::kLimit * 1000)) == 1;) {
    ssize_t n = read(errors.pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_FALSE(ended) << "splitlog ended " << waitedAt
                      << " ms after the break without waiting for room for its drop line";
  EXPECT_GT(waitedAt, Console::kClosingWaitMs)
      << "the drop line came before the closing time could have run out";

  // The lines the reader still has to read are its; the rest were dropped.
  ASSERT_TRUE(reader.ReadToEnd());
  const int got = static_cast<int>(SplitlogReaders::Occurrences(reader.data, "\r\n"));
  EXPECT_EQ(shown.compare(0, kFullPage.size(), kFullPage), 0)
      << "the page written before is not all there";
  EXPECT_EQ(shown.substr(std::min(shown.size(), kFullPage.size())),
            SplitlogReaders::DropLine(
                SplitlogReaders::PipeCounts("SMTP", probes.sent + kLines,
                                            probes.sent - probes.arrived, kLines - got, 0),
                SplitlogReaders::PipeCounts("POP", 0, 0, 0, 0)));
  std::printf("the drop line waited for room %ld ms after the break\n", waitedAt);
}

// Sends `signal` to each thread of `pid`, so that the handler meets every
// thread of splitlog, its writers too.
void SignalEveryThread(pid_t pid, int signal) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    syscall(SYS_tgkill, pid, std::stol(task.path().filename().string()), signal);
}

// A storm of status requests while standard error takes nothing: the status
// lines are dropped, and every line still reaches the SMTP pipe's reader.
TEST(Stopping, StatusRequestsIntoAStalledStandardErrorHoldNoLineBack) {
  Harness::PipeDir dir;
  StalledConsole errors;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_NO_FATAL_FAILURE(StartWithFullErrors(dir, errors, server, splitlog));
  Harness::PipeClient reader;
  ASSERT_GT(SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S').arrived, 0);
  ASSERT_TRUE(Harness::WaitUntilCaught(splitlog, SIGUSR1));

  std::atomic<bool> storming{true};
  std::atomic<int> sent{0};
  std::thread storm([&] {
    while (storming.load()) {
      SignalEveryThread(splitlog.pid, SIGUSR1);
      sent.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Lines in batches of half the queue, each read before the next, until a
  // few hundred storms have met splitlog. A batch the reader has read may
  // still hold its slots until the writer runs again, so two batches must
  // fit in the queue at once.
  constexpr int kBatch = 16;
  std::string all;
  bool delivered = true;
  for (int batch = 0; (batch < 60 || sent.load() < 300) && delivered; ++batch) {
    std::string lines;
    for (int n = 0; n < kBatch; ++n) lines += SmtpLine(batch * kBatch + n);
    delivered = server.Write(lines) == NO_ERROR && reader.ReadUntil(lines);
    all += lines;
  }
  storming.store(false);
  storm.join();
  EXPECT_TRUE(delivered) << "delivery stopped after " << reader.data.size() << " bytes";
  EXPECT_EQ(reader.data, all);
  std::printf("%d storms of status requests while %zu lines went through\n", sent.load(),
              all.size() / SmtpLine(0).size());

  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

}  // namespace
