#include <time.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/timer.h"

APIRET DosSleep(std::uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  unsigned breaks = Process::BreakCount();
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
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}
