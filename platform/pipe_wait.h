#pragma once
// Within the OS layer: the wait of the pipe calls for a descriptor, which a
// break ends.
#include <poll.h>
#include <signal.h>

#include "platform/result_codes.h"

namespace PipeWait {

// Waits until one of `wanted` (at most two; their revents are filled in) has
// its events or an error: 0; 640 after `milliseconds` (-1: no limit). On a
// thread that takes breaks it fails with 95 once any break has come, before
// the wait or during it, so that no later wait holds a program asked to stop.
// Other signals are waited through.
APIRET WaitForAny(pollfd* wanted, nfds_t wantedCount, int milliseconds);
// WaitForAny for one descriptor.
APIRET WaitFor(int fd, short events, int milliseconds);

}  // namespace PipeWait
