/*
 * Divides the processors the driver may use between the feeder and everyone else, and reads load
 * figures from /proc. Initialize must run first: it records the affinity mask from which the
 * feeder's processor and those outside the run are derived. KeepProcessors then narrows the mask
 * of the process that calls it, while StartLoad keeps stress-ng on the outside processors until
 * StopLoad.
 */
#include "bench/machine.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Machine {

namespace {

// With fewer processors than this everyone shares them all: one taken by the
// feeder would leave too few for a pipeline of four or five processes.
constexpr std::size_t kFewestForFeeder = 4;

std::vector<int> benchCpus;
cpu_set_t benchSet;
int feederCpu = -1;
pid_t loadPid = -1;
std::string loadDescription;

cpu_set_t SetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

}  // namespace

void Initialize() {
  CPU_ZERO(&benchSet);
  if (sched_getaffinity(0, sizeof benchSet, &benchSet) != 0) {
    for (int cpu = 0; cpu < OnlineCount(); ++cpu) CPU_SET(cpu, &benchSet);
  }
  benchCpus.clear();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &benchSet)) benchCpus.push_back(cpu);
  // A mask of 0-3 gives the feeder 3 and leaves 0-2 to the others; with 0-2 the result is -1 and
  // nobody is pinned. The feeder's processor stays in benchCpus.
  feederCpu = benchCpus.size() >= kFewestForFeeder ? benchCpus.back() : -1;
}

int OnlineCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

const std::vector<int>& BenchCpus() { return benchCpus; }

int FeederCpu() { return feederCpu; }

std::vector<int> OtherCpus() {
  std::vector<int> others;
  for (int cpu = 0; cpu < OnlineCount(); ++cpu)
    if (!CPU_ISSET(cpu, &benchSet)) others.push_back(cpu);
  return others;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string list;
  // Each pass takes one run of consecutive numbers, i to j, so the input must be ascending: 0, 1,
  // 2, 5, 7, 8 becomes "0-2,5,7-8".
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!list.empty()) list += ',';
    list += std::to_string(cpus[i]);
    if (j > i) {
      list += '-';
      list += std::to_string(cpus[j]);
    }
    i = j + 1;
  }
  return list;
}

void KeepProcessors(bool isFeeder) {
  if (feederCpu < 0) return;
  cpu_set_t set = benchSet;
  if (isFeeder) {
    CPU_ZERO(&set);
    CPU_SET(feederCpu, &set);
  } else {
    CPU_CLR(feederCpu, &set);
  }
  // The mask survives exec, so a child that sets it between fork and exec passes it on to its
  // program.
  sched_setaffinity(0, sizeof set, &set);
}

std::string LoadAverage() {
  char text[128] = "";
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
    std::fclose(file);
  }
  std::string load = text;
  // The third space ends the three averages: "0.52 0.40 0.31 1/234 5678" is cut to "0.52 0.40
  // 0.31". An unreadable file gives an empty string, which LoadOne turns into 0.
  std::size_t third = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
  return third == std::string::npos ? load : load.substr(0, third);
}

double LoadOne() { return std::strtod(LoadAverage().c_str(), nullptr); }

double BusySeconds() {
  FILE* file = std::fopen("/proc/stat", "r");
  if (file == nullptr) return 0;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  int got = std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq);
  std::fclose(file);
  if (got != 7) return 0;
  // Guest time is in user already; stolen time is the host's, not this machine's.
  return static_cast<double>(user + nice + system + irq + softirq) / sysconf(_SC_CLK_TCK);
}

bool StartLoad() {
  std::vector<int> others = OtherCpus();
  if (others.empty()) {
    std::fprintf(stderr,
                 "bench_splitlog: --loaded puts its load on the processors the run may not use, "
                 "and it may use all %d: confine it first (scripts/bench --cpus LIST)\n",
                 OnlineCount());
    return false;
  }
  std::string count = std::to_string(others.size());
  std::string list = CpuList(others);
  loadPid = fork();
  if (loadPid < 0) return false;
  if (loadPid == 0) {
    cpu_set_t set = SetOf(others);
    // Inside a cpuset the other processors cannot be reached from here.
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    execlp("stress-ng", "stress-ng", "--cpu", count.c_str(), "--taskset", list.c_str(), "--timeout",
           "4h", "--quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Covers every end through exit, Children::Fail included. StopLoad does nothing once loadPid is
  // -1, so a failed start or an earlier stop does no harm.
  std::atexit(StopLoad);
  // Gives the child time to fail: if it has ended after this second, the start counts as failed,
  // and status -1 in the message means a signal ended it.
  sleep(1);
  int status;
  if (waitpid(loadPid, &status, WNOHANG) == loadPid) {
    loadPid = -1;
    std::fprintf(stderr, "bench_splitlog: stress-ng did not run on processors %s (status %d)\n",
                 list.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  loadDescription = "stress-ng --cpu " + count + " on processors " + list;
  return true;
}

void StopLoad() {
  if (loadPid <= 0) return;
  kill(loadPid, SIGTERM);
  // Waiting reaps stress-ng, so that its pid is no longer in use when loadPid is cleared.
  waitpid(loadPid, nullptr, 0);
  loadPid = -1;
}

std::string LoadDescription() { return loadDescription; }

}  // namespace Machine
