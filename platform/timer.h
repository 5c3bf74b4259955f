#pragma once
#include <cstdint>
#include <ctime>

#include "platform/result_codes.h"

// Sleeps about `milliseconds`; a break cuts the sleep short (95), any other
// signal does not.
APIRET DosSleep(std::uint32_t milliseconds);

// Within the OS layer: the moment `milliseconds` from now on the monotonic
// clock, which a change of the wall clock cannot move.
timespec MonotonicDeadline(std::uint32_t milliseconds);
// What is left until `deadline` (from MonotonicDeadline), nothing once it has
// passed: as a timespec for ppoll, and in whole milliseconds for poll.
timespec TimeLeft(const timespec& deadline);
int MillisecondsLeft(const timespec& deadline);
