#pragma once
// Within the OS layer: the wait of the pipe calls for a descriptor, which a
// break ends.
#include <poll.h>

#include "platform/result_codes.h"

namespace PipeWait {

// Waits until `fd` has `events` or an error, for at most `milliseconds`
// (-1: no limit). On a thread that takes breaks, a break that came before the
// wait is seen in the count, and one that comes during it makes the break
// descriptor readable (or cuts ppoll short); either way the wait fails with
// 95. Without that descriptor the break signals stay blocked except inside
// ppoll instead. A break stays in force: once the user has asked the program
// to stop, no later wait of that thread may hold it (a reader that retries a
// failed read would otherwise sit on an idle pipe). Other signals are waited
// through.
// `wanted` holds at most two descriptors; their revents are filled in.
APIRET WaitForAny(pollfd* wanted, nfds_t wantedCount, int milliseconds);
// WaitForAny for one descriptor.
APIRET WaitFor(int fd, short events, int milliseconds);

}  // namespace PipeWait
