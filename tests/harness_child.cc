// Harness::Child: starting a program, its console captured, and waiting for
// it with a limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/harness.h"
#include "tests/harness_detail.h"
#include "tests/thread_sanitizer.h"

extern char** environ;

namespace Harness {

namespace Detail {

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

}  // namespace Detail

using namespace Detail;

namespace {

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
  int errors = options.errorFd >= 0 ? options.errorFd : STDERR_FILENO;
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

std::map<pid_t, std::uint64_t> ThreadWakeUps(pid_t pid) {
  std::map<pid_t, std::uint64_t> counts;
  const std::string key = "voluntary_ctxt_switches:";
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, key.size(), key) == 0)
        counts[static_cast<pid_t>(std::stol(task.path().filename().string()))] =
            std::stoull(line.substr(key.size()));
    }
  }
  return counts;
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

}  // namespace Harness
