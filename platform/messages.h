#pragma once
#include <cstdint>

#include "platform/result_codes.h"

// The system's message texts for result codes, from a table of our own; each
// text is one line ending in LF. A code without a text fails with 317.
APIRET DosGetMessage(const char** table, std::uint32_t count, char* buffer, std::uint32_t size,
                     std::uint32_t number, const char* file, std::uint32_t* length);
