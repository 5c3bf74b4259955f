// The number scanner of the console-size readers, SkipBlanks and ReadNumber,
// on texts of every length, with or without a NUL, from any starting
// position, held against a model of its rules. The text is a heap block of
// exactly its size, so a read past its end is caught.
//
// Input: the starting position (1 byte), the variable's default (4 bytes,
// little-endian), the count of steps (1 byte, 1 to 8) and the steps (1 byte,
// bit n set: step n is ReadNumber, else SkipBlanks); then the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/console_screen.h"

namespace {

#define EXPECT(condition, what)                                          \
  do {                                                                   \
    if (!(condition)) {                                                  \
      std::fprintf(stderr, "scanner_fuzz: %s (%s)\n", what, #condition); \
      std::abort();                                                      \
    }                                                                    \
  } while (0)

constexpr std::size_t kSetUp = 7;
constexpr int kMostSteps = 8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A blank is the space alone; the text ends at its size or its first NUL,
// whichever comes first, and neither is passed.
void SkipBlanks(const std::string& text, std::uint32_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
}

// A run of digits becomes the number, the largest 32-bit one when it is
// larger; anything else leaves the variable and the position as they were.
void ReadNumber(const std::string& text, std::uint32_t& pos, std::uint32_t& value) {
  if (pos >= text.size() || !IsDigit(text[pos])) return;
  std::uint64_t number = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    number = number * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    if (number > UINT32_MAX) number = UINT32_MAX;
  }
  value = static_cast<std::uint32_t>(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSetUp) return 0;
  std::uint32_t start = data[0];
  std::uint32_t initial =
      static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
      static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  int steps = data[5] % kMostSteps + 1;
  std::uint8_t kinds = data[6];

  std::size_t length = size - kSetUp;
  char* text = new char[length];
  std::memcpy(text, data + kSetUp, length);
  std::string model(text, strnlen(text, length));
  // The callers never start behind the text's NUL, where the rules do not
  // reach; such a start is still run, for what it reads.
  bool modelled = start <= model.size() || start >= length;

  std::uint32_t pos = start;
  std::uint32_t value = initial;
  std::uint32_t wantPos = start;
  std::uint32_t wantValue = initial;
  for (int step = 0; step < steps; ++step) {
    if ((kinds >> step & 1) != 0) {
      ConsoleScreen::ReadNumber(text, length, pos, value);
      ReadNumber(model, wantPos, wantValue);
    } else {
      ConsoleScreen::SkipBlanks(text, length, pos);
      SkipBlanks(model, wantPos);
    }
    if (!modelled) continue;
    EXPECT(pos == wantPos, "the scan position differs");
    EXPECT(value == wantValue, "the number read differs");
  }
  delete[] text;
  return 0;
}
