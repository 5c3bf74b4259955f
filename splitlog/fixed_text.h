#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/console.h"

// A text built in a buffer of its own, without allocation or locks, so that
// a signal handler may build one too; what does not fit is cut off.
template <std::size_t kSize>
struct FixedText {
  char text[kSize];
  std::size_t used = 0;

  void Put(const char* piece) {
    while (*piece != '\0' && used < sizeof text) text[used++] = *piece++;
  }
  void Put(std::uint64_t value) {
    char digits[Console::kDecimalSize];
    Console::FormatDecimal(value, digits);
    Put(digits);
  }
};
