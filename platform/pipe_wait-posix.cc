#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/internal.h"
#include "platform/pipe_wait.h"
#include "platform/process.h"
#include "platform/timer.h"

namespace PipeWait {

// A break during the wait makes the break descriptor readable; without one,
// the breaks are let through only inside ppoll, where they cut it short.
APIRET WaitForAny(pollfd* wanted, nfds_t wantedCount, int milliseconds) {
  bool takesBreaks = Process::TakesBreaks();
  int breakFd = takesBreaks ? Process::BreakFd() : -1;
  bool masked = takesBreaks && breakFd < 0;
  sigset_t old;
  if (masked) HoldBreaks(old);

  timespec deadline{};
  if (milliseconds >= 0) deadline = MonotonicDeadline(static_cast<std::uint32_t>(milliseconds));
  APIRET rc;
  for (;;) {
    if (takesBreaks && Process::BreakCount() != 0) {
      rc = ERROR_INTERRUPT;
      break;
    }
    timespec left = milliseconds >= 0 ? TimeLeft(deadline) : timespec{};
    pollfd all[3];
    for (nfds_t i = 0; i < wantedCount; ++i) all[i] = wanted[i];
    all[wantedCount] = {breakFd, POLLIN, 0};
    nfds_t count = breakFd >= 0 ? wantedCount + 1 : wantedCount;
    int ready = ppoll(all, count, milliseconds >= 0 ? &left : nullptr, masked ? &old : nullptr);
    // A break is seen by the count at the top of the loop.
    if (ready > 0 && count > wantedCount && all[wantedCount].revents != 0) continue;
    if (ready > 0) {
      for (nfds_t i = 0; i < wantedCount; ++i) wanted[i].revents = all[i].revents;
      rc = NO_ERROR;
      break;
    }
    if (ready == 0) {
      rc = ERROR_TIMEOUT;
      break;
    }
    if (errno != EINTR) {
      rc = ResultFromErrno(errno);
      break;
    }
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

APIRET WaitFor(int fd, short events, int milliseconds) {
  pollfd wanted{fd, events, 0};
  return WaitForAny(&wanted, 1, milliseconds);
}

}  // namespace PipeWait
