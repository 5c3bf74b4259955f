#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/console.h"

// A text built in a buffer of its own, without allocation or locks, so that
// a signal handler may build one too: at most kSize - 1 characters with a
// NUL after them, and what does not fit is cut off.
template <std::size_t kSize>
struct FixedText {
  static_assert(kSize > 0);
  char text[kSize];
  std::size_t used = 0;

  FixedText() { text[0] = '\0'; }
  void Put(const char* piece) {
    while (*piece != '\0' && used < kSize - 1) text[used++] = *piece++;
    text[used] = '\0';
  }
  void Put(std::uint64_t value) {
    char digits[Console::kDecimalSize];
    Console::FormatDecimal(value, digits);
    Put(digits);
  }
};
