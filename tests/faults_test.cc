// The programs when things go wrong around them: a reader killed in the
// middle of a write, the server killed in the middle of the stream, splitlog
// killed and started again, viewlog's console gone, a pipe directory that
// cannot be used, command lines far beyond what they expect, and a service
// manager that reads none of its notifications. Each ends in a clear,
// documented way: never a crash, a hang or a spin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/notify_socket.h"
#include "tests/rules.h"
#include "tests/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

using ConsoleText::GettingData;
using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::kTerminatedBySignal;
using ConsoleText::kWaiting;
using ConsoleText::OnConsole;

// The waiting notices come every 3.2 seconds, so how many a run shows
// depends on the machine's speed; they are taken out before comparing.
std::string WithoutWaiting(std::string output) {
  for (std::size_t at; (at = output.find(kWaiting)) != std::string::npos;)
    output.erase(at, kWaiting.size());
  return output;
}

// An SMTP line with a number in it.
std::string SmtpLine(const std::string& what, int n) {
  char line[96];
  std::snprintf(line, sizeof line, "2024-05-01 10:00:00 S %s %06d\r\n", what.c_str(), n);
  return line;
}

// Feeds `line` until the reader has it: lines that come before splitlog's
// writer has taken the reader are dropped, as they should be.
bool FeedUntilRead(Harness::Child& feed, Harness::PipeClient& reader, const std::string& line) {
  Clock::time_point limit = Clock::now() + std::chrono::seconds(static_cast<int>(Harness::kLimit));
  while (Clock::now() < limit) {
    if (!Harness::WriteInput(feed, line)) return false;
    if (reader.ReadUntil(line, 0.1)) return true;
  }
  return false;
}

struct Splitter {
  Harness::PipeDir dir;
  Harness::Child feedlog;
  Harness::Child splitlog;
  void Start(const std::vector<std::string>& feedArgs = {}) {
    Harness::SpawnOptions options;
    options.inputPipe = true;
    feedlog = Harness::Spawn("feedlog", feedArgs, dir, options);
    splitlog = Harness::Spawn("splitlog", {}, dir);
  }
  // Feeds `text` a piece at a time and takes in splitlog's console between
  // the pieces: lines that reach the console by mistake must not hold
  // splitlog on a full console, and feedlog and the test behind it.
  bool Feed(const std::string& text) {
    for (std::size_t at = 0; at < text.size(); at += 4096) {
      Harness::Output(splitlog);
      if (!Harness::WriteInput(feedlog, text.substr(at, 4096))) return false;
    }
    return true;
  }
};

// A reader that stops reading holds splitlog's writer in the middle of a
// write; killed there, it takes only what was in flight with it. The lines
// queued behind the held write, a full queue of 32, go to the next reader
// first, whole and in order, and then every new line.
// promise: splitlog.queue
TEST(Faults, AReaderKilledInTheMiddleOfAWrite) {
  Splitter s;
  s.Start();
  ASSERT_TRUE(Harness::WaitForOutput(s.splitlog, kOpened));

  // viewlog on a console of one page that this test never reads.
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(console[1], F_SETPIPE_SZ, 4096), 0);
  Harness::SpawnOptions options;
  options.outputFd = console[1];
  Harness::Child viewlog = Harness::Spawn("viewlog", {"KorvelSMTPLog"}, s.dir, options);
  close(console[1]);

  // Lines until viewlog is held by its full console, in a write or in the
  // poll for room (the kernel names the wait): it reads no more. A few more fill the socket between
  // them, and the writer is held in a write. Every line is numbered in the
  // order it is fed.
  int fed = 0;
  const std::string wchan = "/proc/" + std::to_string(viewlog.pid) + "/wchan";
  Clock::time_point limit = Clock::now() + std::chrono::seconds(static_cast<int>(Harness::kLimit));
  bool held = false;
  while (!held && Clock::now() < limit) {
    ASSERT_TRUE(s.Feed(SmtpLine("queue", fed++)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string wait;
    std::ifstream(wchan) >> wait;
    held = wait.find("pipe_write") != std::string::npos || wait.find("poll") != std::string::npos;
  }
  ASSERT_TRUE(held) << "viewlog was never held by its console";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.Feed(SmtpLine("queue", fed++)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Far more than the queue holds: it fills and the rest is dropped. The
  // line after them shows that splitlog's reader was never held, and that
  // every line of the batch has been queued or dropped.
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += SmtpLine("queue", fed++);
  ASSERT_TRUE(s.Feed(batch + "after the batch\r\n"));
  ASSERT_TRUE(Harness::WaitForOutput(s.splitlog, OnConsole("after the batch\r\n")));

  Harness::Kill(viewlog, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(viewlog), Harness::Signalled(SIGKILL));
  close(console[0]);

  // New lines, each numbered, until one reaches the next reader: those that
  // find the queue still full are dropped. Before it come the lines that
  // were left in the queue.
  Harness::PipeClient next;
  ASSERT_EQ(next.OpenWhenFree("KorvelSMTPLog"), NO_ERROR);
  int after = 0;
  bool arrived = false;
  limit = Clock::now() + std::chrono::seconds(static_cast<int>(Harness::kLimit));
  while (!arrived && Clock::now() < limit) {
    ASSERT_TRUE(s.Feed(SmtpLine("after", ++after)));
    arrived = next.ReadUntil(SmtpLine("after", after), 0.1);
  }
  ASSERT_TRUE(arrived);
  const std::size_t lineSize = SmtpLine("queue", 0).size();
  ASSERT_EQ(next.data.size() % lineSize, 0u) << testing::PrintToString(next.data);
  std::size_t left = 0;
  int last = -1;
  std::string word = "queue";
  for (std::size_t at = 0; at < next.data.size(); at += lineSize) {
    std::string line = next.data.substr(at, lineSize);
    int n = std::stoi(line.substr(lineSize - 8, 6));
    if (word == "queue" && line.find(" S after ") != std::string::npos) {
      word = "after";
      last = n - 1;
    }
    EXPECT_EQ(line, SmtpLine(word, n)) << "not a whole line";
    // The queue's lines in the order they were fed; once the writer has
    // the new reader, no new line finds the queue full.
    if (word == "queue") {
      EXPECT_GT(n, last) << "out of order";
      ++left;
    } else {
      EXPECT_EQ(n, last + 1) << "a new line lost or out of order";
    }
    last = n;
  }
  EXPECT_EQ(left, Rules::kQueueSlots) << "the queue held a whole queue behind the write in flight";
  // With the queue empty, every new line arrives.
  next.data.clear();
  std::string want;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Feed(SmtpLine("after", ++after)));
    ASSERT_TRUE(next.ReadUntil(SmtpLine("after", after))) << next.data;
    want += SmtpLine("after", after);
  }
  EXPECT_EQ(next.data, want);

  Harness::CloseInput(s.feedlog);
  EXPECT_EQ(Harness::WaitExit(s.feedlog), 0);
  EXPECT_EQ(Harness::WaitExit(s.splitlog), 0);
  EXPECT_EQ(Harness::Output(s.splitlog),
            kOpening + kOpened + OnConsole("after the batch\r\n") + kEndOfData + kFinished);
  EXPECT_TRUE(next.ReadToEnd());
}

// The server killed in the middle of a line is the end of the data: the
// held part of the line goes out by the end-of-input rule (whole, with CR LF
// added), and splitlog ends as it does for a closed pipe.
TEST(Faults, TheServerKilledInTheMiddleOfTheStream) {
  Splitter s;
  s.Start({"--full-speed"});
  ASSERT_TRUE(Harness::WaitForOutput(s.splitlog, kOpened));
  // One write, so one chunk for feedlog and, at full speed, one send to
  // splitlog: when the first line shows, the half line has arrived with it.
  ASSERT_TRUE(Harness::WriteInput(s.feedlog, "a whole line\r\nhalf a li"));
  ASSERT_TRUE(Harness::WaitForOutput(s.splitlog, OnConsole("a whole line\r\n")));
  Harness::Kill(s.feedlog, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(s.feedlog), Harness::Signalled(SIGKILL));
  EXPECT_EQ(Harness::WaitExit(s.splitlog), 0);
  EXPECT_EQ(Harness::Output(s.splitlog), kOpening + kOpened + OnConsole("a whole line\r\n") +
                                             OnConsole("half a li\r\n") + kEndOfData + kFinished);
}

// A splitlog killed with SIGKILL leaves its pipes' files behind; the next
// one starts at once on top of them, with no clean-up by hand, and feedlog
// passes the log on to it.
TEST(Faults, SplitlogKilledAndStartedAgain) {
  Splitter s;
  s.Start();
  ASSERT_TRUE(Harness::WaitForOutput(s.splitlog, kOpened));
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(FeedUntilRead(s.feedlog, reader, SmtpLine("before", 1)));

  Harness::Kill(s.splitlog, SIGKILL);
  EXPECT_EQ(Harness::WaitExit(s.splitlog), Harness::Signalled(SIGKILL));
  EXPECT_TRUE(reader.ReadToEnd());
  for (const char* file :
       {"korvelsmtplog", "korvelsmtplog.LCK", "korvelpoplog", "korvelpoplog.LCK"})
    EXPECT_TRUE(std::filesystem::exists(s.dir.File(file))) << file << " was cleaned up";
  Harness::PipeClient probe;
  EXPECT_EQ(probe.Open("KorvelSMTPLog"), ERROR_PATH_NOT_FOUND) << "a dead server's pipe";

  Harness::Child again = Harness::Spawn("splitlog", {}, s.dir);
  ASSERT_TRUE(Harness::WaitForOutput(again, kOpening));
  // feedlog learns that its reader died from its next write, whose chunk is
  // lost with it; then it waits for the next reader, the new splitlog.
  ASSERT_TRUE(Harness::WriteInput(s.feedlog, SmtpLine("lost", 1)));
  ASSERT_TRUE(Harness::WaitForOutput(again, kOpened));
  Harness::PipeClient reader2;
  ASSERT_EQ(reader2.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  EXPECT_TRUE(FeedUntilRead(s.feedlog, reader2, SmtpLine("after", 1)));

  Harness::CloseInput(s.feedlog);
  EXPECT_EQ(Harness::WaitExit(s.feedlog), 0);
  EXPECT_EQ(Harness::WaitExit(again), 0);
  EXPECT_EQ(WithoutWaiting(Harness::Output(again)), kOpening + kOpened + kEndOfData + kFinished);
}

// viewlog's console may be a full disk, closed, or a pipe whose reader has
// gone. A console write that fails is dropped and viewlog reads on, so the
// pipe's writer is never held; it ends with the pipe, status 0. A console
// whose reader has gone ends viewlog by SIGPIPE, as it ends any filter whose
// reader has gone, before it has taken the pipe.
TEST(Faults, ViewlogWithItsConsoleGone) {
  struct Case {
    const char* name;
    int status;  // how viewlog ends
    bool reads;  // whether it takes the pipe and reads it to its end
  };
  const Case cases[] = {
      {"/dev/full", 0, true},
      {"closed", 0, true},
      {"a pipe whose reader has gone", Harness::Signalled(SIGPIPE), false},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("ViewLog"), NO_ERROR);
    Harness::Child viewlog;
    if (c.name == std::string("closed")) {
      viewlog = Harness::Spawn(
          "/bin/sh", {"-c", "exec \"$0\" ViewLog >&-", Harness::FindProgram("viewlog")}, dir);
    } else {
      int console = -1;
      int ends[2] = {-1, -1};
      if (c.name == std::string("/dev/full")) {
        console = open("/dev/full", O_WRONLY | O_CLOEXEC);
      } else {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        console = ends[1];
      }
      ASSERT_GE(console, 0);
      Harness::SpawnOptions options;
      options.outputFd = console;
      viewlog = Harness::Spawn("viewlog", {"ViewLog"}, dir, options);
      close(console);
    }
    if (c.reads) {
      ASSERT_TRUE(server.WaitForClient()) << c.name;
      // A megabyte: far more than any buffer between the two holds.
      std::future<bool> writing = std::async(std::launch::async, [&server] {
        std::string line(1000, 'v');
        line += "\r\n";
        for (int i = 0; i < 1000; ++i)
          if (server.Write(line) != NO_ERROR) return false;
        return true;
      });
      if (writing.wait_for(std::chrono::seconds(static_cast<int>(Harness::kLimit))) !=
          std::future_status::ready) {
        ADD_FAILURE() << c.name << ": viewlog stopped reading";
        Harness::Kill(viewlog, SIGKILL);
      }
      EXPECT_TRUE(writing.get()) << c.name;
      server.Close();
    }
    EXPECT_EQ(Harness::WaitExit(viewlog), c.status) << c.name;
  }
}

// The transaction log served in `dir` by a plain socket, so that a program
// that took the directory shows it by connecting there at once; -1 where no
// socket can be (a directory that is not there, or not one).
int ServeTransactionLog(const std::string& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/korveltranslog", dir.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                  listen(fd, 4) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Waits for a program that should refuse its pipe directory to end, which it
// does at once. One that connects to the transaction log served there
// (`log`, or -1) has taken the directory instead: the test fails saying so,
// and the program is killed, as is one still running at the limit. Returns
// its exit status, or kTimedOut for one that was killed.
int WaitForRefusal(Harness::Child& child, int log, const std::string& what) {
  auto limit = Clock::now() + std::chrono::seconds(static_cast<int>(Harness::kLimit));
  for (;;) {
    int status = Harness::WaitExit(child, 0.01);
    if (status != Harness::kTimedOut) return status;
    pollfd client{log, POLLIN, 0};
    bool connected = log >= 0 && poll(&client, 1, 0) == 1;
    if (connected || Clock::now() > limit) {
      ADD_FAILURE() << child.program << " in " << what << ": expected to refuse the directory "
                    << "and end; it "
                    << (connected ? "took it, and opened the transaction log there"
                                  : "was still running after the limit")
                    << "; its output so far: " << Harness::Output(child);
      if (connected) close(accept(log, nullptr, nullptr));
      Harness::Kill(child, SIGKILL);
      Harness::WaitExit(child);
      return Harness::kTimedOut;
    }
  }
}

// A pipe directory that is no directory, one that others or its group may
// write into without the sticky bit, or another user's that others may write
// into too, is refused, and each program says so in its own way. A missing one is an
// error for the programs that serve pipes; the readers wait for it as for
// any pipe not there yet, since it may yet be made (a service's runtime
// directory, say).
// promise: pipes.directory-refused
TEST(Faults, APipeDirectoryThatCannotBeUsed) {
  Harness::PipeDir base;
  std::ofstream(base.File("file")) << "not a directory";
  std::string open = base.File("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  std::string group = base.File("group");
  ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(chmod(group.c_str(), 02770), 0);
  std::string theirs = base.File("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string dir;
    std::string what;
    APIRET code;
  };
  std::vector<Case> cases = {{base.File("file"), "a file", ERROR_ACCESS_DENIED},
                             {open, "a directory of mode 0777", ERROR_ACCESS_DENIED},
                             {group, "a directory of mode 2770", ERROR_ACCESS_DENIED},
                             {base.File("missing"), "a missing directory", ERROR_PATH_NOT_FOUND}};
  if (root) cases.push_back({theirs, "another user's directory of mode 1777", ERROR_ACCESS_DENIED});
  for (const Case& c : cases) {
    struct Served {
      int fd;
      ~Served() {
        if (fd >= 0) close(fd);
      }
    } served{ServeTransactionLog(c.dir)};
    const int log = served.fd;
    Harness::SpawnOptions options;
    options.env = {"KORVEL_PIPE_DIR=" + c.dir};
    options.captureErrors = true;
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, base, options);
    EXPECT_EQ(WaitForRefusal(splitlog, log, c.what), 1) << c.what;
    EXPECT_EQ(splitlog.output,
              Harness::SystemText(c.code) + "Failed to open SMTP output pipe\r\n" + kFinished)
        << c.what;
    if (c.code == ERROR_PATH_NOT_FOUND) continue;
    Harness::Child viewlog = Harness::Spawn("viewlog", {"KorvelTransLog"}, base, options);
    EXPECT_EQ(WaitForRefusal(viewlog, log, c.what), 1) << c.what;
    EXPECT_EQ(viewlog.output, GettingData("KorvelTransLog") + Harness::SystemText(c.code) +
                                  "Failed to open input pipe\r\n" + kFinished)
        << c.what;
    Harness::Child drainlog = Harness::Spawn("drainlog", {}, base, options);
    EXPECT_EQ(WaitForRefusal(drainlog, log, c.what), 1) << c.what;
    EXPECT_EQ(drainlog.output, "") << c.what;
    // The system's text on a line of its own, without the console's CR.
    std::string text = Harness::SystemText(c.code);
    EXPECT_EQ(drainlog.errors,
              "drainlog: \\PIPE\\KorvelTransLog: " + text.substr(0, text.size() - 2) + "\n")
        << c.what;
  }
  if (!root) std::printf("not root: a directory owned by another user was not tried\n");

  // viewlog waits for a directory not there yet, and reads the pipe once
  // both are there.
  std::string later = base.File("later");
  Harness::SpawnOptions options;
  options.env = {"KORVEL_PIPE_DIR=" + later};
  Harness::Child viewlog = Harness::Spawn("viewlog", {"KorvelPOPLog"}, base, options);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, GettingData("KorvelPOPLog")));
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  options.input = "2024-05-01 10:00:00 P +OK\r\n";
  Harness::Child feedlog = Harness::Spawn("feedlog", {"KorvelPOPLog"}, base, options);
  EXPECT_EQ(Harness::WaitExit(feedlog), 0);
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_EQ(WithoutWaiting(viewlog.output), GettingData("KorvelPOPLog") +
                                                OnConsole("2024-05-01 10:00:00 P +OK\r\n") +
                                                kEndOfData + kFinished);
}

// Mounts a small file system at the directory "$1" with room for no file
// but "$2", then runs the rest of the words. Run under `unshare -m`, so the
// mount lives only as long as the program.
constexpr char kFullFileSystem[] =
    "mount -t tmpfs -o size=64k,nr_inodes=16,mode=0700 korvel-full \"$1\" || exit 125\n"
    "n=0\n"
    "while { true >\"$1/fill$n\"; } 2>/dev/null; do n=$((n + 1)); done\n"
    "i=0\n"
    "while [ \"$i\" -lt \"$2\" ]; do rm \"$1/fill$i\" || exit 125; i=$((i + 1)); done\n"
    "shift 2\n"
    "exec \"$@\"\n";

// `program` in a mount namespace of its own, where `directory` is a full
// file system with room for `room` files.
Harness::Child SpawnOnFullFileSystem(const std::string& directory, int room,
                                     const std::string& program, const Harness::PipeDir& dir,
                                     const Harness::SpawnOptions& options) {
  return Harness::Spawn("unshare",
                        {"-m", "--propagation", "private", "sh", "-c", kFullFileSystem, "sh",
                         directory, std::to_string(room), Harness::FindProgram(program)},
                        dir, options);
}

// A pipe directory with no room left. Each file a server makes meets the
// full disk in turn, as the room left grows: splitlog's lock file and socket
// for the SMTP pipe, then for the POP pipe; feedlog's lock file and socket;
// a default directory that cannot be made, for the readers too. Each program
// says that the disk is full, in its own way, and ends with status 1.
TEST(Faults, APipeDirectoryWithNoRoomLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (Harness::FindProgram("unshare").empty()) GTEST_SKIP() << "no unshare (util-linux)";
  Harness::PipeDir base;
  std::string full = base.File("full");
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  {
    Harness::SpawnOptions quiet;
    quiet.captureErrors = true;
    Harness::Child probe = SpawnOnFullFileSystem(full, 0, "true", base, quiet);
    if (Harness::WaitExit(probe) != 0)
      GTEST_SKIP() << "no file system can be mounted in a mount namespace here: "
                   << probe.errors.substr(0, probe.errors.find('\n'));
  }

  const std::string text = Harness::SystemText(ERROR_DISK_FULL);
  const std::string line = text.substr(0, text.size() - 2);  // without the console's CR LF
  const std::string smtpFailed = text + "Failed to open SMTP output pipe\r\n" + kFinished;
  const std::string popFailed = text + "Failed to open POP output pipe\r\n" + kFinished;
  const std::string feedFailed =
      "feedlog: cannot create \\PIPE\\KorvelTransLog: " + line + " (error 112)\n";
  const std::vector<std::string> configured = {"KORVEL_PIPE_DIR=" + full};
  const std::vector<std::string> byDefault = {"KORVEL_PIPE_DIR", "XDG_RUNTIME_DIR=" + full};
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> env;
    int room;
    std::string output;
    std::string errors;
  };
  const Case cases[] = {
      {"splitlog, the SMTP pipe's lock file", "splitlog", configured, 0, smtpFailed, ""},
      {"splitlog, the SMTP pipe's socket", "splitlog", configured, 1, smtpFailed, ""},
      {"splitlog, the POP pipe's lock file", "splitlog", configured, 2, popFailed, ""},
      {"splitlog, the POP pipe's socket", "splitlog", configured, 3, popFailed, ""},
      {"splitlog, the default directory", "splitlog", byDefault, 0, smtpFailed, ""},
      {"feedlog, its pipe's lock file", "feedlog", configured, 0, "", feedFailed},
      {"feedlog, its pipe's socket", "feedlog", configured, 1, "", feedFailed},
      {"viewlog, the default directory", "viewlog", byDefault, 0,
       GettingData("KorvelSMTPLog") + text + "Failed to open input pipe\r\n" + kFinished, ""},
      {"drainlog, the default directory", "drainlog", byDefault, 0, "",
       "drainlog: \\PIPE\\KorvelTransLog: " + line + "\n"},
  };
  for (const Case& c : cases) {
    Harness::SpawnOptions options;
    options.env = c.env;
    options.captureErrors = true;
    Harness::Child child = SpawnOnFullFileSystem(full, c.room, c.program, base, options);
    EXPECT_EQ(Harness::WaitExit(child), 1) << c.name;
    EXPECT_EQ(child.output, c.output) << c.name;
    EXPECT_EQ(child.errors, c.errors) << c.name;
  }
}

// Sizes no console can have (0, above 65535, beyond 32 bits) and arguments
// far longer than the argument text are no size at all: the console is left
// as it is, and the program goes about its work. A size that can be is set,
// which shows that the test would see it.
TEST(Faults, CommandLinesBeyondTheirLimitsInATerminal) {
  const std::string resize = "\x1b[8;";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool resized;
  };
  const Case cases[] = {
      {"splitlog", {"0", "0"}, false},
      {"splitlog", {"0", "80"}, false},
      {"splitlog", {"25", "0"}, false},
      {"splitlog", {"70000", "80"}, false},
      {"splitlog", {"99999999999", "80"}, false},
      {"splitlog", {"25", "4294967376"}, false},
      {"splitlog", {std::string(300, '7'), std::string(300, '8')}, false},
      {"splitlog", {"30", "100"}, true},
      {"viewlog", {"KorvelTransLog", "0", "132"}, false},
      {"viewlog", {"KorvelTransLog", "4294967326", "80"}, false},
      {"viewlog", {"KorvelTransLog", "30", "99999999999999999999"}, false},
      {"viewlog", {"KorvelTransLog", "30", "100"}, true},
  };
  for (const Case& c : cases) {
    std::string what = c.program;
    for (const std::string& arg : c.args) what.append(" ").append(arg, 0, 20);
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    // A console of 25 by 80 that never answers, its output exactly as
    // written, so that the test sees the program's bytes.
    Harness::Terminal terminal;
    terminal.answer = "";
    ASSERT_TRUE(terminal.Open(25, 80));
    ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
    Harness::SpawnOptions options;
    options.outputFd = terminal.slave;
    options.env = {"TERM=xterm"};
    Harness::Child child = Harness::Spawn(c.program, c.args, dir, options);
    terminal.CloseSlave();
    // Served and closed at once: the end of the data, and the program's end.
    ASSERT_TRUE(server.WaitForClient()) << what;
    server.Close();
    EXPECT_EQ(Harness::WaitExit(child), 0) << what;
    EXPECT_TRUE(terminal.WaitFor(kEndOfData + kFinished)) << what << terminal.bytes;
    EXPECT_EQ(terminal.bytes.find(resize) != std::string::npos, c.resized) << what;
  }
}

const std::vector<std::string> kSplitlogFiles = {"korvelsmtplog", "korvelsmtplog.LCK",
                                                 "korvelpoplog", "korvelpoplog.LCK"};

// Opens `pipe` once it is free and sends probe lines tagged `tag` through
// the log until one reaches the reader: splitlog's writer has taken it.
bool ReaderGetsLines(Harness::PipeServer& log, Harness::PipeClient& reader, const std::string& pipe,
                     char tag) {
  if (reader.OpenWhenFree(pipe) != NO_ERROR) return false;
  const std::string probe = std::string("2024-05-01 10:00:00 ") + tag + " probe\r\n";
  return WaitUntil([&] { return log.Write(probe) == NO_ERROR && reader.ReadUntil(probe, 0.02); });
}

// A service manager whose queue of notifications is full, from before the
// start or from the middle of the run, and stays so: splitlog opens the
// transaction log, its readers come and go and get their lines, and a stop
// ends it within its closing time, its pipes removed.
TEST(Faults, SplitlogUnderAManagerThatReadsNothing) {
  struct Case {
    const char* name;
    bool fullBeforeStart;
    int readers;  // that come and go, SMTP and POP in turn, before the stop
  };
  const Case cases[] = {
      {"full before the start", true, 2},
      {"full during the run", false, 12},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    NotifySocket manager(dir.File("notify"));
    ASSERT_GE(manager.fd, 0);
    if (c.fullBeforeStart) {
      ASSERT_GT(manager.Fill(), 0) << c.name;
    }
    Harness::PipeServer log;
    ASSERT_EQ(log.Create("KorvelTransLog"), NO_ERROR);
    Harness::SpawnOptions options;
    options.captureErrors = true;  // the drop line of the probes
    options.env = {"NOTIFY_SOCKET=" + manager.name};
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, options);
    ASSERT_TRUE(log.WaitForClient()) << c.name << ": the transaction log was never opened";
    if (!c.fullBeforeStart) {
      ASSERT_TRUE(manager.WaitFor("READY=1")) << c.name;
      ASSERT_GT(manager.Fill(), 0) << c.name;
    }

    // The last reader stays for the stop.
    Harness::PipeClient reader;
    for (int n = 0; n < c.readers; ++n) {
      reader.Close();
      bool smtp = n % 2 == 0;
      ASSERT_TRUE(
          ReaderGetsLines(log, reader, smtp ? "KorvelSMTPLog" : "KorvelPOPLog", smtp ? 'S' : 'P'))
          << c.name << ": reader " << n << " got no line";
    }

    auto start = Clock::now();
    Harness::Break(splitlog, SIGTERM);
    int status = Harness::WaitExit(splitlog);
    long stopped = MillisecondsSince(start);
    EXPECT_EQ(status, 0) << c.name;
    // The bound of the other stop tests: the closing time, and room for a
    // loaded machine.
    EXPECT_LT(stopped, 3000) << c.name;
    std::printf("%s: splitlog ended %ld ms after SIGTERM\n", c.name, stopped);
    EXPECT_EQ(dir.LeftOf(kSplitlogFiles), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(WithoutWaiting(Harness::Output(splitlog)),
              kOpening + kOpened + kTerminatedBySignal + kFinished)
        << c.name;
    EXPECT_TRUE(reader.ReadToEnd()) << c.name;
    // Nothing got through: what a retry sent would be behind the fillers.
    manager.TakeWaiting();
    EXPECT_EQ(manager.fillersTaken, manager.filled) << c.name;
  }
}

// feedlog under a manager whose queue is full from before the start serves
// its reader all the same, and ends at the end of its input, or on SIGTERM,
// at once and with its pipe removed.
TEST(Faults, FeedlogUnderAManagerThatReadsNothing) {
  struct Case {
    const char* name;
    int signal;  // that ends feedlog, or 0 for the end of its input
  };
  const Case cases[] = {{"the end of its input", 0}, {"SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    NotifySocket manager(dir.File("notify"));
    ASSERT_GT(manager.Fill(), 0) << c.name;
    Harness::SpawnOptions options;
    options.inputPipe = true;
    options.env = {"NOTIFY_SOCKET=" + manager.name};
    Harness::Child feedlog = Harness::Spawn("feedlog", {}, dir, options);
    Harness::Child viewlog = Harness::Spawn("viewlog", {"KorvelTransLog"}, dir);
    const std::string line = SmtpLine("fed", 1);
    ASSERT_TRUE(Harness::WriteInput(feedlog, line)) << c.name;
    ASSERT_TRUE(Harness::WaitForOutput(viewlog, OnConsole(line)))
        << c.name << ": the viewer got nothing";

    auto start = Clock::now();
    if (c.signal != 0) {
      Harness::Kill(feedlog, c.signal);
    } else {
      Harness::CloseInput(feedlog);
    }
    int status = Harness::WaitExit(feedlog);
    long stopped = MillisecondsSince(start);
    EXPECT_EQ(status, c.signal != 0 ? Harness::Signalled(c.signal) : 0) << c.name;
    EXPECT_LT(stopped, 3000) << c.name;
    std::printf("feedlog ended %ld ms after %s\n", stopped, c.name);
    EXPECT_EQ(dir.LeftOf({"korveltranslog", "korveltranslog.LCK", "korveltranslog.NEW"}),
              std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(Harness::WaitExit(viewlog), 0) << c.name;
  }
}

}  // namespace
