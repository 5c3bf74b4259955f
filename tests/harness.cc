#include "tests/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/messages.h"
#include "tests/console_text.h"
#include "tests/thread_sanitizer.h"

extern char** environ;

namespace Harness {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left until the deadline, 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Takes in what standard output and standard error hold, waiting at most
// `milliseconds` for the first of it; closes a stream at its end.
void Pump(Child& child, int milliseconds) {
  pollfd fds[2];
  std::string* sinks[2];
  int* owners[2];
  nfds_t count = 0;
  if (child.out >= 0) {
    fds[count] = {child.out, POLLIN, 0};
    sinks[count] = &child.output;
    owners[count++] = &child.out;
  }
  if (child.err >= 0) {
    fds[count] = {child.err, POLLIN, 0};
    sinks[count] = &child.errors;
    owners[count++] = &child.err;
  }
  if (count == 0) {
    if (milliseconds > 0) poll(nullptr, 0, milliseconds < 20 ? milliseconds : 20);
    return;
  }
  if (poll(fds, count, milliseconds) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(*owners[i]);
    }
  }
}

// Takes in everything that is already waiting, without waiting for more.
void PumpWaiting(Child& child) {
  for (;;) {
    std::size_t before = child.output.size() + child.errors.size();
    bool open = child.out >= 0 || child.err >= 0;
    Pump(child, 0);
    if (!open || child.output.size() + child.errors.size() == before) return;
  }
}

// Reaps the child if it has ended; true once it has.
bool Reap(Child& child) {
  if (child.ended) return true;
  if (child.pid <= 0) return false;
  int raw = 0;
  pid_t done = waitpid(child.pid, &raw, WNOHANG);
  if (done != child.pid) return false;
  child.ended = true;
  child.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : Signalled(WTERMSIG(raw));
  return true;
}

// The environment of a child: ours, with KORVEL_PIPE_DIR and then `changes`
// applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> ChildEnvironment(const PipeDir& dir,
                                          const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  auto apply = [&env](const std::string& change) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&name](const std::string& entry) {
      return entry.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (change.find('=') != std::string::npos) env.push_back(change);
  };
  apply("KORVEL_PIPE_DIR=" + dir.path);
  for (const std::string& change : changes) apply(change);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Standard input that holds `text` and then ends: a file already unlinked.
int InputFile(const std::string& text) {
  char name[] = "/tmp/korvel-input-XXXXXX";
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(name);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

PipeDir::PipeDir() {
  char name[] = "/tmp/korvel-test-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  chmod(name, 0700);
  path = name;
  setenv("KORVEL_PIPE_DIR", name, 1);
}

PipeDir::~PipeDir() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

namespace {

// Ends a child still running and lets go of its streams.
void Stop(Child& child) {
  if (child.pid > 0 && !child.ended) {
    kill(child.pid, SIGKILL);
    int raw = 0;
    while (waitpid(child.pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  child.pid = -1;
  child.ended = false;
  CloseFd(child.in);
  CloseFd(child.out);
  CloseFd(child.err);
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  Stop(*this);
  program = std::move(other.program);
  pid = other.pid;
  in = other.in;
  out = other.out;
  err = other.err;
  output = std::move(other.output);
  errors = std::move(other.errors);
  ended = other.ended;
  status = other.status;
  other.pid = -1;
  other.in = other.out = other.err = -1;
  other.ended = false;
  return *this;
}

Child::~Child() { Stop(*this); }

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string own = std::string(KORVEL_BIN_DIR) + "/" + name;
  if (access(own.c_str(), X_OK) == 0) return own;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Child Spawn(const std::string& program, const std::vector<std::string>& args, const PipeDir& dir,
            const SpawnOptions& options) {
  Child child;
  child.program = program;
  std::string path = FindProgram(program);
  if (path.empty()) {
    ADD_FAILURE() << "no program " << program;
    return child;
  }
  // A test that writes to a child that has ended gets EPIPE, not SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  int input = options.inputFd;
  int ownInput = -1;  // ours to close once the child has it
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (options.input) {
    input = ownInput = InputFile(*options.input);
  } else if (options.inputPipe) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    // Only the test's end waits with a limit (WriteInput); the child's end
    // blocks as any standard input does.
    if (inPipe[1] >= 0 && fcntl(inPipe[1], F_SETFL, O_NONBLOCK) != 0)
      ADD_FAILURE() << "fcntl: " << std::strerror(errno);
    input = inPipe[0];
  } else if (input < 0) {
    input = ownInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int output = options.outputFd;
  if (output < 0) {
    if (pipe2(outPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    output = outPipe[1];
  }
  int errors = STDERR_FILENO;
  if (options.captureErrors) {
    if (pipe2(errPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    errors = errPipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);

  // The child starts with every signal at its default and none blocked,
  // whatever this process has done with them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvTexts{path};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = ChildEnvironment(dir, options.env);
  std::vector<char*> argv = Pointers(argvTexts);
  std::vector<char*> envp = Pointers(envTexts);

  pid_t pid = -1;
  int failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  CloseFd(ownInput);
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  child.in = inPipe[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(failed);
    return child;
  }
  child.pid = pid;
  return child;
}

bool WaitForOutput(Child& child, const std::string& text, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  for (;;) {
    if (child.output.find(text) != std::string::npos) return true;
    if (child.out < 0 || MillisecondsLeft(deadline) == 0) return false;
    Pump(child, MillisecondsLeft(deadline));
  }
}

std::string Output(Child& child) {
  PumpWaiting(child);
  return child.output;
}

std::string ErrorOutput(Child& child) {
  PumpWaiting(child);
  return child.errors;
}

int WaitExit(Child& child, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  while (!Reap(child)) {
    if (child.pid <= 0 || MillisecondsLeft(deadline) == 0) return kTimedOut;
    // Keep taking output in, so that a child is never held up by a full pipe.
    Pump(child, MillisecondsLeft(deadline) < 20 ? MillisecondsLeft(deadline) : 20);
  }
  // All it wrote is waiting now; a descendant that still holds the streams
  // open (a daemon it started) must not hold the test up.
  PumpWaiting(child);
  return child.status;
}

void Kill(Child& child, int signal) {
  if (child.pid > 0 && !child.ended) kill(child.pid, signal);
}

void Break(Child& child, int signal) {
  Kill(child, signal);
  if (!kThreadSanitizer) return;
  for (int again = 0; again < 20 && WaitExit(child, 1) == kTimedOut; ++again) Kill(child, signal);
}

// The "SigCgt" mask of /proc/<pid>/status has bit n-1 set for each signal n
// that the process catches.
bool WaitUntilCaught(Child& child, int signal, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  std::string status = "/proc/" + std::to_string(child.pid) + "/status";
  for (;;) {
    if (child.pid <= 0 || Reap(child)) return false;
    if (FILE* file = std::fopen(status.c_str(), "r")) {
      char line[256];
      unsigned long long caught = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, file) != nullptr)
        found = std::sscanf(line, "SigCgt: %llx", &caught) == 1;
      std::fclose(file);
      if (found && (caught >> (signal - 1) & 1) != 0) return true;
    }
    if (MillisecondsLeft(deadline) == 0) return false;
    Pump(child, 10);
  }
}

bool WriteInput(Child& child, const std::string& text, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(child.in, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return false;  // the child has closed its input
    if (MillisecondsLeft(deadline) == 0) {
      ADD_FAILURE() << "the standard input of " << child.program << " (pid " << child.pid
                    << ") took " << done << " of " << text.size() << " bytes in " << seconds
                    << " s";
      return false;
    }
    // A child that answers as it reads must not be held up by its output.
    Pump(child, 0);
    pollfd ready{child.in, POLLOUT, 0};
    poll(&ready, 1, MillisecondsLeft(deadline) < 20 ? MillisecondsLeft(deadline) : 20);
  }
  return true;
}

void CloseInput(Child& child) { CloseFd(child.in); }

std::string PipePath(const std::string& name) { return "\\PIPE\\" + name; }

std::string SystemText(APIRET code) {
  char buffer[256];
  std::uint32_t length = 0;
  EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, code, "OSO001.MSG", &length), NO_ERROR)
      << "no text for " << code;
  return ConsoleText::OnConsole(std::string(buffer, length));
}

namespace {

// True while a write that outlived its limit still waits for its reader.
bool StillHeld(PipeServer& server) {
  if (!server.heldWrite.valid()) return false;
  if (server.heldWrite.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  server.heldWrite.get();
  return false;
}

}  // namespace

APIRET PipeServer::Create(const std::string& name) {
  Close();
  if (StillHeld(*this)) return ERROR_TIMEOUT;
  path = PipePath(name);
  APIRET rc = DosCreateNPipe(path.c_str(), &pipe, NP_ACCESS_OUTBOUND,
                             NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | 1, 4096, 0, 0);
  created = rc == NO_ERROR;
  return rc;
}

bool PipeServer::WaitForClient(double seconds) {
  if (!created || StillHeld(*this)) return false;
  auto milliseconds = static_cast<std::uint32_t>(seconds * 1000);
  if (WaitPipeReady(pipe, milliseconds) != NO_ERROR) return false;
  return DosConnectNPipe(pipe) == NO_ERROR;
}

// DosWrite waits for as long as the reader takes nothing, so it runs on a
// thread of its own while this one waits with the limit. A write that
// outlives it is left to end with its reader (a child killed at the end of
// the test, say); the pipe is not touched again until it has.
APIRET PipeServer::Write(const std::string& text, double seconds) {
  if (StillHeld(*this)) return ERROR_TIMEOUT;
  std::packaged_task<APIRET()> write([handle = pipe, text] {
    std::uint32_t actual = 0;
    return DosWrite(handle, text.data(), static_cast<std::uint32_t>(text.size()), &actual);
  });
  std::future<APIRET> result = write.get_future();
  std::thread(std::move(write)).detach();
  if (result.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready)
    return result.get();
  ADD_FAILURE() << "the reader of " << path << " did not take a write of " << text.size()
                << " bytes within " << seconds << " s";
  heldWrite = std::move(result);
  return ERROR_TIMEOUT;
}

APIRET PipeServer::Disconnect() {
  if (StillHeld(*this)) return ERROR_TIMEOUT;
  return DosDisConnectNPipe(pipe);
}

// A write still held by its reader keeps the pipe open until the process
// ends: closing it under the write could hand its descriptor to another.
void PipeServer::Close() {
  if (created && !StillHeld(*this)) DosClose(pipe);
  created = false;
}

APIRET PipeClient::Open(const std::string& name) {
  Close();
  std::uint32_t action = 0;
  APIRET rc = DosOpen(PipePath(name).c_str(), &file, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT |
                          OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY,
                      nullptr);
  open = rc == NO_ERROR;
  ended = false;
  readResult = NO_ERROR;
  data.clear();
  return rc;
}

APIRET PipeClient::OpenWhenThere(const std::string& name, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  for (;;) {
    APIRET rc = Open(name);
    if (rc != ERROR_PATH_NOT_FOUND || MillisecondsLeft(deadline) == 0) return rc;
    poll(nullptr, 0, 20);
  }
}

namespace {

// Waits until the deadline for the open pipe to have data or to end, and
// takes in one read; false when the time ran out first.
bool ReadOnce(PipeClient& client, Clock::time_point deadline) {
  APIRET rc = WaitPipeReady(client.file, static_cast<std::uint32_t>(MillisecondsLeft(deadline)));
  if (rc == ERROR_TIMEOUT) return false;
  char buffer[4096];
  std::uint32_t actual = 0;
  rc = rc != NO_ERROR ? rc : DosRead(client.file, buffer, sizeof buffer, &actual);
  if (rc != NO_ERROR || actual == 0) {
    client.ended = true;
    client.readResult = rc;
  } else {
    client.data.append(buffer, actual);
  }
  return true;
}

}  // namespace

bool PipeClient::ReadUntil(const std::string& text, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  for (;;) {
    if (data.find(text) != std::string::npos) return true;
    if (!open || ended || !ReadOnce(*this, deadline)) return false;
  }
}

bool PipeClient::ReadToEnd(double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  while (open && !ended)
    if (!ReadOnce(*this, deadline)) return false;
  return ended;
}

void PipeClient::Close() {
  if (open) DosClose(file);
  open = false;
}

namespace {

const std::string kPositionQuery = "\x1b[6n";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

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
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return ioctl(master, TIOCSWINSZ, &size) == 0;
}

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
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    int tty = open(name, O_RDWR);  // becomes the controlling terminal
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

// A program started on the terminal has it open by now: the child's copy of
// the slave lasts until its exec, and by then the terminal is its standard
// streams.
void Terminal::CloseSlave() { CloseFd(slave); }

void Terminal::Pump(int milliseconds) {
  if (master < 0 || hungUp) {
    if (milliseconds > 0) poll(nullptr, 0, milliseconds < 20 ? milliseconds : 20);
    return;
  }
  pollfd ready{master, POLLIN, 0};
  if (poll(&ready, 1, milliseconds) <= 0) return;
  char buffer[4096];
  ssize_t n = read(master, buffer, sizeof buffer);
  if (n > 0) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    hungUp = true;  // EIO
  }
  for (std::size_t asked = Count(bytes, kPositionQuery); answered < asked; ++answered)
    if (!answer.empty()) Type(answer);
}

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
