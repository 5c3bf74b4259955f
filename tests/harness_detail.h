#pragma once
// What the harness's files share: deadlines for the waits with a limit, and
// the environment and argument vectors of a child. Not for the tests.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace Harness::Detail {

using Clock = std::chrono::steady_clock;

inline Clock::time_point Deadline(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left until the deadline, 0 once it has passed.
inline int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

inline void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The environment of a child: ours, with KORVEL_PIPE_DIR and then `changes`
// applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> ChildEnvironment(const PipeDir& dir,
                                          const std::vector<std::string>& changes);
// The NULL-ended vector of pointers into `texts` that exec takes.
std::vector<char*> Pointers(std::vector<std::string>& texts);

}  // namespace Harness::Detail
