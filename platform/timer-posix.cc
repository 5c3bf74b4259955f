/*
 * Sleeps for a relative time, and turns time limits into absolute points on the monotonic clock
 * and back into the time left, so that a wait resumed after an interruption keeps its original
 * limit.
 */
#include <time.h>

#include <cerrno>

#include "platform/internal.h"
#include "platform/timer.h"

APIRET DosSleep(std::uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  unsigned breaks = Process::BreakCount();
  // nanosleep writes the unslept rest back into `pause`, so a signal that is no break resumes the
  // sleep without lengthening it.
  while (nanosleep(&pause, &pause) != 0) {
    if (errno != EINTR) return ResultFromErrno(errno);
    if (Process::BreakCount() != breaks) return ERROR_INTERRUPT;
  }
  return NO_ERROR;
}

timespec MonotonicDeadline(std::uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 700 ms plus 1500 ms gives 1 s and 1200
  // ms, hence 2 s and 200 ms.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

timespec TimeLeft(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += 1000000000L;
  }
  // A deadline already passed gives zero, never a negative time.
  return left.tv_sec < 0 ? timespec{} : left;
}

// Rounded up, so that a wait never ends just before its deadline.
int MillisecondsLeft(const timespec& deadline) {
  timespec left = TimeLeft(deadline);
  // With 1 ns left this gives 1 ms, and with nothing left 0.
  long long ms = static_cast<long long>(left.tv_sec) * 1000 + (left.tv_nsec + 999999L) / 1000000L;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}
