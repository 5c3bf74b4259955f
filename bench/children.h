#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The processes of a benchmark run: started with their standard handles set
// up as a shell pipeline would, watched until they end, and reaped with
// their CPU time and peak memory (wait4).
namespace Children {

struct Child {
  std::string name;
  pid_t pid = -1;
  int captureFd = -1;  // its standard output or error, when captured
  std::string captured;
  bool exited = false;
  int status = 0;
  rusage usage{};
};

struct Spawn {
  std::vector<std::string> argv;
  bool isFeeder = false;  // runs on the feeder's processor, everyone else off it (Machine)
  int stdinFd = -1;       // else stdinFifo, else /dev/null
  std::string stdinFifo;
  int stdoutFd = -1;  // else stdoutFifo, else captured, else /dev/null
  std::string stdoutFifo;
  bool captureStdout = false;
  bool captureStderr = false;
};

// Reports the failed call with errno's text and ends the driver.
[[noreturn]] void Fail(const char* what);

std::uint64_t NowNs();

Child Start(const std::string& name, const Spawn& spawn);

// Collects the children's output and reaps those that end, until `done`
// holds or `seconds` pass; false when the time ran out.
bool Pump(std::vector<Child>& children, const std::function<bool()>& done, double seconds);
// Every child has ended and closed its captured output.
bool AllDone(const std::vector<Child>& children);
// Ends what is left of a failed run, each child by its own id.
void KillAll(std::vector<Child>& children);

// Whether the process holds a socket: drainlog says nothing, so this is how
// it is seen to be connected.
bool HoldsSocket(pid_t pid);
// Whether the process has started its program and sleeps, waiting for input
// or a pipe.
bool Sleeping(pid_t pid);

// The number after the last "key=" in a child's report.
bool Field(const std::string& text, const char* key, unsigned long long& value);

// A private directory for the run's pipes and FIFOs, and its removal.
std::string MakePipeDir();
void RemoveDir(const std::string& dir);

}  // namespace Children
