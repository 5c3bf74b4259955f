/*
 * Starts the processes of a run by fork and exec and follows them through /proc, wait4 and their
 * captured output. Start returns a Child with the pid and the read end of the capture pipe; Pump
 * then alternates between reaping and reading, updating the same Child until the caller's
 * condition holds. A process ending and its output closing are separate events that may come in
 * either order, which is why AllDone asks for both.
 */
#include "bench/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_log.h"
#include "bench/machine.h"

namespace Children {

namespace {

// In the child: puts `fd` (or the file at `path`, opened with `flags`) on
// `target`. A FIFO's open waits for its other end, as a shell redirection does.
void Redirect(int fd, const std::string& path, int flags, int target) {
  if (fd < 0) fd = open(path.empty() ? "/dev/null" : path.c_str(), flags);
  // _exit skips the atexit handlers and stdio buffers inherited from the driver; with exit, a
  // child forked under load would run Machine::StopLoad and end the load. Status 126 means a
  // failed redirection, 127 in Start a failed exec.
  if (fd < 0) _exit(126);
  // When open already returned the target's own number, dup2 would change nothing and the close
  // would take the handle away again.
  if (fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

// Reads what a child has written to its captured output, if anything is
// there; closes it at its end.
void Collect(Child& child) {
  // Pump calls this for each open capture as soon as one of them is ready, so the zero timeout
  // keeps the read from blocking on a quiet child.
  pollfd probe{child.captureFd, POLLIN, 0};
  if (poll(&probe, 1, 0) <= 0) return;
  char chunk[4096];
  ssize_t n = read(child.captureFd, chunk, sizeof chunk);
  if (n > 0) {
    child.captured.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    close(child.captureFd);
    child.captureFd = -1;
  }
}

void Reap(Child& child) {
  int status;
  rusage usage;
  // With WNOHANG the result is 0 while the child still runs. Success gives the pid back to the
  // system, so callers must check `exited` first.
  if (wait4(child.pid, &status, WNOHANG, &usage) != child.pid) return;
  child.exited = true;
  child.status = status;
  child.usage = usage;
}

}  // namespace

void Fail(const char* what) {
  std::fprintf(stderr, "bench_splitlog: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::uint64_t NowNs() { return BenchLog::MonotonicNanoseconds(); }

Child Start(const std::string& name, const Spawn& spawn) {
  Child child;
  child.name = name;
  int capture[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of programs started later, where a stray write end would hold
  // back the end of the output. The copies made by dup2 lack the flag and survive the exec.
  if ((spawn.captureStdout || spawn.captureStderr) && pipe2(capture, O_CLOEXEC) != 0) Fail("pipe");
  child.pid = fork();
  if (child.pid < 0) Fail("fork");
  if (child.pid == 0) {
    Machine::KeepProcessors(spawn.isFeeder);
    Redirect(spawn.stdinFd, spawn.stdinFifo, O_RDONLY, STDIN_FILENO);
    if (spawn.captureStdout) {
      dup2(capture[1], STDOUT_FILENO);
    } else {
      Redirect(spawn.stdoutFd, spawn.stdoutFifo, O_WRONLY, STDOUT_FILENO);
    }
    if (spawn.captureStderr) dup2(capture[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : spawn.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The driver must drop its own write end, or read would never return 0 and AllDone would never
  // hold.
  if (capture[1] >= 0) close(capture[1]);
  child.captureFd = capture[0];
  return child;
}

bool Pump(std::vector<Child>& children, const std::function<bool()>& done, double seconds) {
  std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(seconds * 1e9);
  for (;;) {
    for (Child& child : children)
      if (!child.exited) Reap(child);
    std::vector<pollfd> fds;
    for (Child& child : children)
      if (child.captureFd >= 0) fds.push_back(pollfd{child.captureFd, POLLIN, 0});
    // Asked after reaping, so it sees the latest exits, and before the deadline, so a condition
    // met late still counts as success.
    if (done()) return true;
    if (NowNs() > deadline) return false;
    // The 10 ms limit also bounds how late an exit is noticed; with no captures open, the call is
    // just a sleep.
    if (poll(fds.data(), fds.size(), 10) > 0) {
      for (Child& child : children)
        if (child.captureFd >= 0) Collect(child);
    }
  }
}

bool AllDone(const std::vector<Child>& children) {
  for (const Child& child : children)
    if (!child.exited || child.captureFd >= 0) return false;
  return true;
}

void KillAll(std::vector<Child>& children) {
  for (Child& child : children)
    if (!child.exited) kill(child.pid, SIGKILL);
  // SIGKILL does not reap: this collects the statuses and the remaining output, for at most ten
  // seconds.
  Pump(
      children, [&] { return AllDone(children); }, 10);
}

bool HoldsSocket(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(d)) {
    char target[64];
    std::string link = dir + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "socket:", 7) == 0) found = true;
  }
  closedir(d);
  return found;
}

// A child still in the driver's own code, between fork and exec, has the
// driver's name.
bool Sleeping(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char text[512];
  std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // pid (comm) state ...: the comm may hold spaces, so look after its last ')'.
  const char* close = std::strrchr(text, ')');
  const char* open = std::strchr(text, '(');
  if (close == nullptr || open == nullptr || close[1] != ' ') return false;
  std::string comm(open + 1, close);
  // For "412 (tee) S 1", comm is "tee" and close[2] is 'S'. The driver's name has 14 characters,
  // so it fits the kernel's limit of 15 and compares in full.
  return comm != "bench_splitlog" && close[2] == 'S';
}

bool Field(const std::string& text, const char* key, unsigned long long& value) {
  std::string pattern = std::string(key) + "=";
  std::size_t at = text.rfind(pattern);
  if (at == std::string::npos) return false;
  // In "sent=5 pop=2" the key "pop" is found at 7, and its 4-character pattern puts the number at
  // 11. Without a match `value` is left as it was.
  value = std::strtoull(text.c_str() + at + pattern.size(), nullptr, 10);
  return true;
}

std::string MakePipeDir() {
  char path[] = "/tmp/korvel-bench-XXXXXX";
  if (mkdtemp(path) == nullptr) Fail("mkdtemp");
  chmod(path, 0700);
  return path;
}

void RemoveDir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      // unlink does not remove directories, so the final rmdir succeeds only for a flat directory.
      unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace Children
