#pragma once
#include <cstdint>

#include "platform/result_codes.h"

// Sleeps about `milliseconds`; a break cuts the sleep short (95), any other
// signal does not.
APIRET DosSleep(std::uint32_t milliseconds);
