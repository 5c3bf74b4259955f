// viewlog in real terminals. A pseudo-terminal driven by the test shows the
// exact bytes viewlog sends the terminal (title stack, title, size request)
// and takes a typed Ctrl+C; tmux shows what a user sees: the pane's title
// while viewlog runs and after, and the pipe's text on the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPushTitle = "\x1b[22;0t";
const std::string kPopTitle = "\x1b[23;0t";
const std::string kTitleStart = "\x1b]2;";
const std::string kResizeStart = "\x1b[8;";
const std::string kPositionQuery = "\x1b[6n";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// viewlog as the foreground program of a pseudo-terminal of its own, the way
// a shell starts it: a new session whose controlling terminal it is.
struct Terminal {
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }

  bool Start(const std::vector<std::string>& args, unsigned short rows, unsigned short cols,
             const std::vector<std::string>& env) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    char slaveName[128];
    if (ptsname_r(master, slaveName, sizeof slaveName) != 0) return false;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (ioctl(master, TIOCSWINSZ, &size) != 0) return false;

    std::vector<std::string> argvTexts{Harness::FindProgram("viewlog")};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    // Ours, with the variables in `env` put in place of our own.
    std::vector<std::string> envTexts = env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string e = *entry;
      bool replaced = false;
      for (const std::string& change : env)
        if (e.compare(0, change.find('=') + 1, change, 0, change.find('=') + 1) == 0)
          replaced = true;
      if (!replaced) envTexts.push_back(e);
    }
    std::vector<char*> argv, envp;
    for (std::string& t : argvTexts) argv.push_back(t.data());
    argv.push_back(nullptr);
    for (std::string& t : envTexts) envp.push_back(t.data());
    envp.push_back(nullptr);

    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGQUIT, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      setsid();
      int slave = open(slaveName, O_RDWR);  // becomes the controlling terminal
      if (slave < 0) _exit(127);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      if (slave > STDERR_FILENO) close(slave);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return true;
  }

  // Takes in what the terminal shows, waiting at most `milliseconds`, and
  // answers viewlog's cursor position questions as a terminal does.
  void Pump(int milliseconds) {
    if (master < 0 || hungUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds < 20 ? milliseconds : 20));
      return;
    }
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      hungUp = true;  // EIO: nobody holds the terminal any more
    }
    for (std::size_t asked = Count(bytes, kPositionQuery); answered < asked; ++answered)
      Type("\x1b[1;1R");
  }

  bool WaitFor(const std::string& text, double seconds = Harness::kLimit) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (bytes.find(text) == std::string::npos) {
      if (hungUp || Clock::now() >= deadline) return false;
      Pump(50);
    }
    return true;
  }

  void Type(const std::string& keys) {
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      ADD_FAILURE() << "cannot type into the terminal";
  }

  // The exit status once viewlog has ended and everything it showed is in.
  int WaitExit(double seconds = Harness::kLimit) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (!ended && Clock::now() < deadline) {
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        ended = true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : Harness::Signalled(WTERMSIG(raw));
      }
      Pump(20);
    }
    while (ended && !hungUp && Clock::now() < deadline) Pump(20);
    return ended ? status : Harness::kTimedOut;
  }

  int master = -1;
  pid_t pid = -1;
  bool ended = false;
  bool hungUp = false;
  int status = Harness::kTimedOut;
  std::size_t answered = 0;
  std::string bytes;  // all that viewlog sent to the terminal
};

// The text of the first title sequence, or "" when there is none.
std::string FirstTitle(const std::string& bytes) {
  std::size_t start = bytes.find(kTitleStart);
  if (start == std::string::npos) return "";
  start += kTitleStart.size();
  std::size_t end = bytes.find('\a', start);
  return end == std::string::npos ? "" : bytes.substr(start, end - start);
}

TEST(ViewlogTerminal, TitleAndSize) {
  struct Case {
    std::vector<std::string> args;
    unsigned short rows, cols;  // the terminal's own size
    std::string title;
    std::string resize;  // "" when no other size is asked for
  };
  const Case cases[] = {
      {{}, 25, 80, "Reading from \\PIPE\\KorvelSMTPLog", ""},
      {{"KorvelPOPLog", "30", "100"},
       25,
       80,
       "Reading from \\PIPE\\KorvelPOPLog",
       "\x1b[8;30;100t"},
      {{"KorvelPOPLog", "25"}, 25, 132, "Reading from \\PIPE\\KorvelPOPLog", "\x1b[8;25;80t"},
      // A name's control characters never reach the terminal inside the title.
      {{"Evil\x1b]2;owned\a\r\n"}, 25, 80, "Reading from \\PIPE\\Evil]2;owned", ""},
      {{"Pr\xc3\xbc"
        "f\xc2\x9b"
        "1m\x7f\x9b"},
       25,
       80,
       "Reading from \\PIPE\\Pr\xc3\xbc"
       "f1m",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Harness::PipeDir dir;
    Terminal terminal;
    ASSERT_TRUE(
        terminal.Start(c.args, c.rows, c.cols, {"TERM=xterm", "KORVEL_PIPE_DIR=" + dir.path}));
    ASSERT_TRUE(terminal.WaitFor("Getting data from pipe "));
    terminal.Type("\x03");  // Ctrl+C while it waits for the pipe
    EXPECT_EQ(terminal.WaitExit(), 0);
    const std::string& bytes = terminal.bytes;

    // The earlier title is saved before viewlog's is set and put back at
    // the very end, after the last line.
    EXPECT_EQ(Count(bytes, kPushTitle), 1u) << bytes;
    EXPECT_EQ(Count(bytes, kPopTitle), 1u) << bytes;
    std::size_t push = bytes.find(kPushTitle);
    std::size_t title = bytes.find(kTitleStart);
    std::size_t finished = bytes.find("Finished.");
    EXPECT_LT(push, title);
    EXPECT_LT(title, bytes.find("Getting data from pipe "));
    EXPECT_LT(finished, bytes.rfind(kPopTitle));
    EXPECT_EQ(FirstTitle(bytes), c.title);

    if (c.resize.empty()) {
      EXPECT_EQ(bytes.find(kResizeStart), std::string::npos) << bytes;
    } else {
      EXPECT_EQ(Count(bytes, c.resize), 1u) << bytes;
    }
  }
}

// A terminal that declares itself dumb gets no escape sequence at all.
TEST(ViewlogTerminal, DumbTerminalGetsPlainText) {
  Harness::PipeDir dir;
  Terminal terminal;
  ASSERT_TRUE(terminal.Start({"KorvelPOPLog", "30", "100"}, 25, 80,
                             {"TERM=dumb", "KORVEL_PIPE_DIR=" + dir.path}));
  ASSERT_TRUE(terminal.WaitFor("Getting data from pipe \\PIPE\\KorvelPOPLog"));
  terminal.Type("\x03");
  EXPECT_EQ(terminal.WaitExit(), 0);
  EXPECT_NE(terminal.bytes.find("Finished."), std::string::npos) << terminal.bytes;
  EXPECT_EQ(terminal.bytes.find('\x1b'), std::string::npos) << terminal.bytes;
}

// A tmux server of the test's own, on a private socket, killed at the end.
struct Tmux {
  static inline const Harness::SpawnOptions kQuiet = [] {
    Harness::SpawnOptions options;
    options.captureErrors = true;  // "no server running" and the like
    return options;
  }();

  explicit Tmux(const Harness::PipeDir& dir) : dir(dir), socket(dir.File("tmux")) {}
  ~Tmux() { Run({"kill-server"}); }

  std::string Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-S", socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    Harness::Child tmux = Harness::Spawn("tmux", all, dir, kQuiet);
    Harness::WaitExit(tmux);
    return tmux.output;
  }

  // A window running `command` in the shell; viewlog's pipes are in `dir`.
  void Open(const std::string& window, const std::string& command) {
    bool first = !started;
    started = true;
    if (first) {
      Run({"new-session", "-d", "-s", "test", "-n", window, "-x", "80", "-y", "25", "-e",
           "KORVEL_PIPE_DIR=" + dir.path, command});
    } else {
      Run({"new-window", "-d", "-t", "test", "-n", window, "-e", "KORVEL_PIPE_DIR=" + dir.path,
           command});
    }
  }

  std::string Title(const std::string& window) {
    std::string title = Run({"display-message", "-p", "-t", "test:" + window, "#{pane_title}"});
    if (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
  }

  bool WaitForTitle(const std::string& window, const std::string& title) {
    return WaitUntil([&] { return Title(window) == title; });
  }

  bool WaitForScreen(const std::string& window, const std::string& text) {
    return WaitUntil([&] {
      return Run({"capture-pane", "-p", "-t", "test:" + window}).find(text) != std::string::npos;
    });
  }

  template <typename Condition>
  bool WaitUntil(Condition condition) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(int(Harness::kLimit));
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  const Harness::PipeDir& dir;
  std::string socket;
  bool started = false;
};

// The command for a tmux window: set an earlier title, run viewlog, and keep
// the window open afterwards so that its title can still be read.
std::string InWindow(const std::string& arguments) {
  return "printf '\\033]2;Before\\007'; '" + Harness::FindProgram("viewlog") + "' " + arguments +
         "; sleep 600";
}

TEST(ViewlogTmux, TitleWhileRunningAndTheEarlierOneAfter) {
  if (Harness::FindProgram("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), 0u);
  Tmux tmux(dir);
  tmux.Open("view", InWindow(""));
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_TRUE(tmux.WaitForTitle("view", "Reading from \\PIPE\\KorvelSMTPLog"))
      << tmux.Title("view");

  ASSERT_EQ(server.Write("20240501 10:00:00.01 S 250 hello from the pipe\r\n"), 0u);
  EXPECT_TRUE(tmux.WaitForScreen("view", "20240501 10:00:00.01 S 250 hello from the pipe"));
  server.Close();
  EXPECT_TRUE(tmux.WaitForScreen("view", "Finished."));
  EXPECT_TRUE(tmux.WaitForTitle("view", "Before")) << tmux.Title("view");
}

TEST(ViewlogTmux, TwoViewersShowTheirOwnPipes) {
  if (Harness::FindProgram("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  Harness::PipeDir dir;
  Tmux tmux(dir);
  tmux.Open("smtp", InWindow("KorvelSMTPLog"));
  tmux.Open("pop", InWindow("KorvelPOPLog"));
  EXPECT_TRUE(tmux.WaitForTitle("smtp", "Reading from \\PIPE\\KorvelSMTPLog"))
      << tmux.Title("smtp");
  EXPECT_TRUE(tmux.WaitForTitle("pop", "Reading from \\PIPE\\KorvelPOPLog")) << tmux.Title("pop");
  // Both keep their titles while both run.
  EXPECT_EQ(tmux.Title("smtp"), "Reading from \\PIPE\\KorvelSMTPLog");
}

}  // namespace
