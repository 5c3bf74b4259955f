#pragma once
#include <string>
#include <vector>

// The machine a benchmark run is on: the processors it may use, its load,
// and the optional load of its own (stress-ng) on the processors it may not.
// Every ratio of the report compares runs on this machine, so what it was
// doing during each run is written down beside them.
namespace Machine {

// Reads the driver's own affinity once, before any child starts: a run
// confined to a cpuset (or by taskset) keeps every process inside it.
void Initialize();

int OnlineCount();
// The processors the run may use, and the one of them the feeder spins on;
// -1 where there are too few to give it one of its own.
const std::vector<int>& BenchCpus();
int FeederCpu();
// The online processors the run may not use: where --loaded puts its load.
std::vector<int> OtherCpus();
// "0-3,7": a list of processors as taskset and stress-ng take it.
std::string CpuList(const std::vector<int>& cpus);

// In a child between fork and exec: the feeder on its own processor,
// everyone else off it.
void KeepProcessors(bool isFeeder);

// The three load averages as /proc/loadavg gives them, and the first alone.
std::string LoadAverage();
double LoadOne();
// The processor time every process of the machine has spent, in seconds,
// from /proc/stat: what the others spent is this less the run's own.
double BusySeconds();

// stress-ng --cpu on every processor of OtherCpus(); false, with a message
// on standard error, when there is none or it does not start. StopLoad ends
// it by its process id (also at the driver's exit).
bool StartLoad();
void StopLoad();
std::string LoadDescription();  // empty when none was started

}  // namespace Machine
