// splitlog on a terminal: a pseudo-terminal of its own, as a shell gives it,
// with this test as the terminal. The console is sized from the command line
// with the terminal's own sequences, the cursor is asked for and kept on the
// screen, and a terminal that does not answer leaves the cursor alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/thread_sanitizer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPositionQuery = "\x1b[6n";
const std::string kOpening = "Opening pipe \\PIPE\\KorvelTransLog for input.\r\n";

struct Terminal {
  ~Terminal() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }

  // Starts splitlog as the foreground program of a new terminal of `rows`
  // by `cols`, with TERM set to `term`.
  bool Start(const std::vector<std::string>& args, unsigned short rows, unsigned short cols,
             const std::string& term, const std::string& dir) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    char slaveName[128];
    if (ptsname_r(master, slaveName, sizeof slaveName) != 0) return false;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (ioctl(master, TIOCSWINSZ, &size) != 0) return false;
    // Output exactly as written, so that the test sees splitlog's bytes.
    slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) return false;
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag |= ICANON | ECHO;
    if (tcsetattr(slave, TCSANOW, &mode) != 0) return false;

    std::vector<std::string> argvTexts{Harness::FindProgram("splitlog")};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts{"TERM=" + term, "KORVEL_PIPE_DIR=" + dir};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string e = *entry;
      if (e.rfind("TERM=", 0) != 0 && e.rfind("KORVEL_PIPE_DIR=", 0) != 0) envTexts.push_back(e);
    }
    std::vector<char*> argv, envp;
    for (std::string& t : argvTexts) argv.push_back(t.data());
    argv.push_back(nullptr);
    for (std::string& t : envTexts) envp.push_back(t.data());
    envp.push_back(nullptr);

    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      setsid();
      int tty = open(slaveName, O_RDWR);  // becomes the controlling terminal
      if (tty < 0) _exit(127);
      dup2(tty, STDIN_FILENO);
      dup2(tty, STDOUT_FILENO);
      dup2(tty, STDERR_FILENO);
      if (tty > STDERR_FILENO) close(tty);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return true;
  }

  // Takes in what splitlog shows until it holds `text`, answering each
  // position query with `answer`; "" stands for a terminal that never answers.
  bool WaitFor(const std::string& text, const std::string& answer) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (bytes.find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t at = bytes.find(kPositionQuery); at != std::string::npos;
           at = bytes.find(kPositionQuery, at + 1)) {
        if (at < answeredUpTo) continue;
        answeredUpTo = at + 1;
        if (!answer.empty() && write(master, answer.data(), answer.size()) < 0) return false;
      }
    }
    return true;
  }

  bool LineModeRestored() const {
    termios mode{};
    return tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) != 0 &&
           (mode.c_lflag & ECHO) != 0;
  }

  // Ends splitlog with a break, taking in what it still shows, so that a
  // full terminal never holds it back; kTimedOut after 20 seconds.
  int Stop() {
    kill(pid, SIGINT);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    // Under ThreadSanitizer the key is pressed again every second.
    Clock::time_point again = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
      if (kThreadSanitizer && Clock::now() >= again) {
        kill(pid, SIGINT);
        again = Clock::now() + std::chrono::seconds(1);
      }
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        ended = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : Harness::Signalled(WTERMSIG(raw));
      }
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return Harness::kTimedOut;
  }

  int master = -1;
  int slave = -1;
  pid_t pid = -1;
  bool ended = false;
  std::size_t answeredUpTo = 0;
  std::string bytes;
};

TEST(SplitlogTerminal, SizesTheConsoleAndKeepsTheCursorOnIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    struct {
      unsigned short rows, cols;
    } terminal;
    std::string answer;  // to the position query; "" for none
    std::string term;
    std::string shown;  // everything before the opening line
  };
  const Case cases[] = {
      {"larger: size set, cursor set again",
       {"50", "132"},
       {24, 80},
       "\x1b[40;5R",
       "xterm",
       "\x1b[6n\x1b[8;50;132t\x1b[40;5H"},
      {"fewer rows than the cursor's: rows 2 to 10 scroll up, cursor to the last",
       {"10", "80"},
       {24, 80},
       "\x1b[20;5R",
       "xterm",
       "\x1b[6n\x1b[8;10;80t\x1b"
       "7\x1b[2;10r\x1b[1S\x1b[r\x1b"
       "8\x1b[10;5H"},
      {"the size already right: nothing but the question",
       {},
       {25, 80},
       "\x1b[3;1R",
       "xterm",
       "\x1b[6n"},
      {"no answer: the size is set, the cursor left alone",
       {"50", "132"},
       {24, 80},
       "",
       "xterm",
       "\x1b[6n\x1b[8;50;132t"},
      {"keys typed before the answer are passed over",
       {"50", "132"},
       {24, 80},
       "ab\x1b[7;3R",
       "xterm",
       "\x1b[6n\x1b[8;50;132t\x1b[7;3H"},
      {"a dumb terminal: no sequence at all", {"50", "132"}, {24, 80}, "\x1b[1;1R", "dumb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Terminal terminal;
    ASSERT_TRUE(terminal.Start(c.args, c.terminal.rows, c.terminal.cols, c.term, dir.path));
    ASSERT_TRUE(terminal.WaitFor(kOpening, c.answer)) << testing::PrintToString(terminal.bytes);
    EXPECT_EQ(terminal.bytes.substr(0, terminal.bytes.find(kOpening)), c.shown);
    EXPECT_TRUE(terminal.LineModeRestored());
    EXPECT_EQ(terminal.Stop(), 0) << terminal.bytes;
  }
}

}  // namespace
