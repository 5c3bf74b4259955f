#include <time.h>

#include <cerrno>

#include "platform/timer.h"

APIRET DosSleep(std::uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  if (nanosleep(&pause, nullptr) != 0) return ResultFromErrno(errno);
  return NO_ERROR;
}
