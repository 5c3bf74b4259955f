/*
 * Checks that FormatDecimal writes the plain digits with a closing NUL into a kDecimalSize buffer
 * and returns their count without it, from 0 up to the 20 digits of 18446744073709551615.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Console, FormatDecimal) {
  struct Case {
    unsigned long long value;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {4294967295u, "4294967295"},
      {18446744073709551615ull, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    char out[Console::kDecimalSize];
    std::size_t count = Console::FormatDecimal(c.value, out);
    EXPECT_EQ(std::string(out), c.want) << c.value;
    EXPECT_EQ(count, std::string(c.want).size()) << c.value;
  }
}

}  // namespace
