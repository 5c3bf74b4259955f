// Harness::Terminal: a program on a pseudo-terminal of its own, driven as a
// terminal would drive it.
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
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/harness.h"
#include "tests/harness_detail.h"

namespace Harness {

using namespace Detail;

namespace {

// The standard request for the cursor position. Pump counts it in everything shown so far and
// answers each one once.
const std::string kPositionQuery = "\x1b[6n";

// The search resumes one character past each match, so overlapping matches count too.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sizes asked for in `bytes` with CSI 8;rows;cols t, in order.
std::vector<winsize> SizeRequests(const std::string& bytes) {
  std::vector<winsize> sizes;
  const std::string start = "\x1b[8;";
  for (std::size_t at = bytes.find(start); at != std::string::npos;
       at = bytes.find(start, at + 1)) {
    unsigned rows = 0, cols = 0;
    char end = '\0';
    // A request can be cut off at the end of what has been read. "30;10" without its "t" converts
    // only two items and is skipped; once the rest arrives, Pump's next scan of the whole text
    // finds 30 rows and, say, 100 columns.
    std::string rest = bytes.substr(at + start.size(), 16);
    if (std::sscanf(rest.c_str(), "%u;%u%c", &rows, &cols, &end) != 3 || end != 't') continue;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    sizes.push_back(size);
  }
  return sizes;
}

}  // namespace

// Once WaitExit has reaped the child, its pid may belong to another process, so only a child not
// yet reaped is killed and waited for.
Terminal::~Terminal() {
  if (pid > 0 && !ended) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseSlave();
  CloseFd(master);
}

bool Terminal::Open(unsigned short rows, unsigned short cols) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave side can be opened only after the grant and the unlock.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return ioctl(master, TIOCSWINSZ, &size) == 0;
}

// While this descriptor is open, the program's exit does not hang up the master; WaitExit chooses
// how to drain the output by it. With exactOutput the terminal passes output through unchanged, so
// "\n" does not become CR LF.
bool Terminal::OpenSlave(bool exactOutput) {
  char name[128];
  if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return false;
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (slave < 0 || tcgetattr(slave, &mode) != 0) return false;
  if (exactOutput) mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag |= ICANON | ECHO;
  return tcsetattr(slave, TCSANOW, &mode) == 0;
}

bool Terminal::Start(const std::string& program, const std::vector<std::string>& args,
                     const PipeDir& dir, const std::vector<std::string>& env) {
  std::string path = FindProgram(program);
  if (path.empty()) {
    ADD_FAILURE() << "no program " << program;
    return false;
  }
  char name[128];
  if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return false;
  // The argument and environment arrays are built before the fork, because allocating memory in
  // the child would not be async-signal-safe.
  std::vector<std::string> argvTexts{path};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = ChildEnvironment(dir, env);
  std::vector<char*> argv = Pointers(argvTexts);
  std::vector<char*> envp = Pointers(envTexts);

  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    // A blocked signal mask and ignored signals survive exec, so the program would inherit the
    // test's if they were not reset here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // A new session has no controlling terminal, which lets the open below, without O_NOCTTY,
    // acquire this one.
    setsid();
    int tty = open(name, O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(127);
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDOUT_FILENO);
    dup2(tty, STDERR_FILENO);
    // A descriptor of 0 to 2 is itself one of the standard streams and must stay open.
    if (tty > STDERR_FILENO) close(tty);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return true;
}

// A program started on the terminal has it open by now: the child's copy of
// the slave lasts until its exec, and by then the terminal is its standard
// streams.
void Terminal::CloseSlave() { CloseFd(slave); }

void Terminal::Pump(int milliseconds) {
  // With nothing left to read, a short sleep keeps the callers' loops from spinning.
  if (master < 0 || hungUp) {
    if (milliseconds > 0) poll(nullptr, 0, milliseconds < 20 ? milliseconds : 20);
    return;
  }
  // A query waiting for its answer shortens the wait to the answer's time.
  int wait = milliseconds;
  // With a wait of 50 ms, a delay of 30 and a query seen 10 ms ago, the wait becomes 20.
  if (answered < asked.size()) {
    int due = MillisecondsLeft(asked[answered] + std::chrono::milliseconds(answerDelayMs));
    if (due < wait) wait = due;
  }
  pollfd ready{master, POLLIN, 0};
  if (poll(&ready, 1, wait) > 0) {
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      hungUp = true;  // EIO
      return;
    }
  }
  std::vector<winsize> sizes = SizeRequests(bytes);
  // The counter moves on even when resizes is off, so a request passed over then is not carried
  // out later.
  for (; resizeRequests < sizes.size(); ++resizeRequests)
    if (resizes) ioctl(master, TIOCSWINSZ, &sizes[resizeRequests]);
  for (std::size_t seen = Count(bytes, kPositionQuery); asked.size() < seen;)
    asked.push_back(Clock::now());
  // Answers go out in the order of the queries, stopping at the first not yet due. An empty answer
  // still marks its query as dealt with.
  for (; answered < asked.size(); ++answered) {
    if (MillisecondsLeft(asked[answered] + std::chrono::milliseconds(answerDelayMs)) > 0) break;
    if (!answer.empty()) Type(answer);
  }
}

// Text shown before the call counts as well, since the search covers all of it.
bool Terminal::WaitFor(const std::string& text, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  while (bytes.find(text) == std::string::npos) {
    if (hungUp || MillisecondsLeft(deadline) == 0) return false;
    Pump(MillisecondsLeft(deadline) < 50 ? MillisecondsLeft(deadline) : 50);
  }
  return true;
}

// The terminal takes keys only as fast as the program reads them; what it
// shows meanwhile is taken in, so that a program held by a full screen can
// go on to read.
void Terminal::Type(const std::string& keys) {
  Clock::time_point deadline = Deadline(kLimit);
  // Without O_NONBLOCK a full input queue would block the write, and neither the limit nor the
  // reading of output below could take effect. The old flags are put back at the end.
  int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "cannot type into the terminal: " << std::strerror(errno);
    return;
  }
  std::size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = write(master, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN || MillisecondsLeft(deadline) == 0) break;
    pollfd ready{master, POLLOUT | POLLIN, 0};
    if (poll(&ready, 1, 20) > 0 && (ready.revents & POLLIN) != 0) {
      char buffer[4096];
      ssize_t shown = read(master, buffer, sizeof buffer);
      if (shown > 0) bytes.append(buffer, static_cast<std::size_t>(shown));
    }
  }
  fcntl(master, F_SETFL, flags);
  if (done < keys.size())
    ADD_FAILURE() << "cannot type into the terminal: it took " << done << " of " << keys.size()
                  << " keys" << (MillisecondsLeft(deadline) == 0 ? " within the limit" : "");
}

void Terminal::Kill(int signal) {
  if (pid > 0 && !ended) kill(pid, signal);
}

// A call after the child has been reaped skips the wait and returns the stored status again.
int Terminal::WaitExit(double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  while (!ended) {
    int raw = 0;
    if (pid > 0 && waitpid(pid, &raw, WNOHANG) == pid) {
      ended = true;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : Signalled(WTERMSIG(raw));
    } else if (pid <= 0 || MillisecondsLeft(deadline) == 0) {
      return kTimedOut;
    }
    // Keep taking in what is shown, so that a full terminal never holds it up.
    Pump(MillisecondsLeft(deadline) < 20 ? MillisecondsLeft(deadline) : 20);
  }
  // With the slave held open no hangup comes, so draining stops at the first Pump that adds
  // nothing; starting from size plus one ensures at least one pass. Otherwise output is read until
  // the hangup or the deadline, and the exit status is returned either way.
  if (slave >= 0) {
    for (std::size_t before = bytes.size() + 1; !hungUp && bytes.size() != before;) {
      before = bytes.size();
      Pump(0);
    }
  } else {
    while (!hungUp && MillisecondsLeft(deadline) > 0) Pump(20);
  }
  return status;
}

}  // namespace Harness
