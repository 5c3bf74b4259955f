/*
 * Checks arithmetic, segment and block operations by boiling each outcome down to one 64-bit
 * number, so that a single table and a single loop can cover results of differing types. Small
 * adapters do the boiling down: a value is packed with its carry or borrow, a moved buffer is read
 * back as a decimal number, and a run of allocations becomes a count of bad blocks. Failures that
 * end the process can't go in the table, so a separate test runs them in child processes and
 * matches exit code and report.
 */
#include "support/word_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/console_testing.h"

using namespace WordOps;

namespace {

// A result and its flag in one number, for the operations that give both.
std::uint64_t WithFlag(std::uint32_t value, bool flag) {
  // Widening comes before the shift, or the top bit would be lost: 0xFFFFFFFF with true packs to
  // 0x1FFFFFFFF. The flag has bit 0 to itself, so a wrong value and a wrong flag both change the
  // number.
  return (static_cast<std::uint64_t>(value) << 1) | (flag ? 1 : 0);
}

std::uintptr_t AddressOf(void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The nine digits of "123456789" after `move` has worked on them, as a number.
std::uint64_t DigitsAfter(void (*move)(char* digits)) {
  // The array has a tenth byte for the closing NUL, which isn't read back. A `move` must stay
  // within the array and leave digits in the first nine places, since the loop below turns each
  // into a decimal place without checking it.
  char digits[] = "123456789";
  move(digits);
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) value = value * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  return value;
}

// Allocates many small blocks, as the console code does for its mode record,
// and counts those that straddle a segment boundary; enough blocks are taken
// that the heap hands out places across several boundaries.
std::uint64_t StraddlingBlocks(std::uint32_t size) {
  constexpr int kBlocks = 8000;
  // Blocks are held until the counting is over. Released inside the loop, one place could be
  // handed out again and again and no boundary would ever be approached.
  std::vector<std::uintptr_t> blocks;
  std::uint64_t straddling = 0;
  for (int i = 0; i < kBlocks; ++i) {
    std::uintptr_t p = 1;
    AllocateInSegment(p, size);
    // A failed allocation gives all ones, which no count up to 8000 can equal, so it can't pass
    // for the wanted 0.
    if (p == 0) return ~0ull;
    // Compares the 64 KiB segments of the first and last byte. With size 34, a block at 0x1FFF0
    // ends at 0x20011 and counts (1 against 2), while one at 0x1FFDE ends at 0x1FFFF and doesn't.
    if ((p >> 16) != ((p + size - 1) >> 16)) ++straddling;
    blocks.push_back(p);
  }
  for (std::uintptr_t p : blocks) ReleaseBlock(p, size);
  return straddling;
}

// `run` is a plain function pointer, so a lambda in the table can't capture anything and has to
// build its own operands. `what` is what a failure prints to name the case.
struct Case {
  const char* what;
  std::uint64_t (*run)();
  std::uint64_t want;
};

// The braces in std::uint64_t{...} refuse a narrowing conversion, so signed results go through
// static_cast instead. The product -128 * 127 is -16256; adding 20000 to both sides compares 3744,
// and spares the table a negative number turned into a huge unsigned one.
const Case kCases[] = {
    // Shifts at 0, at the width and beyond.
    {"ShiftLeft32 by 0", [] { return std::uint64_t{ShiftLeft32(0x12345678u, 0)}; }, 0x12345678u},
    {"ShiftLeft32 by 8", [] { return std::uint64_t{ShiftLeft32(0x12345678u, 8)}; }, 0x34567800u},
    {"ShiftLeft32 by 31", [] { return std::uint64_t{ShiftLeft32(3, 31)}; }, 0x80000000u},
    {"ShiftLeft32 by 32", [] { return std::uint64_t{ShiftLeft32(1, 32)}; }, 0},
    {"ShiftLeft32 by 1000", [] { return std::uint64_t{ShiftLeft32(0xFFFFFFFFu, 1000)}; }, 0},
    {"ShiftRight32 by 0", [] { return std::uint64_t{ShiftRight32(0x80000000u, 0)}; }, 0x80000000u},
    {"ShiftRight32 by 8", [] { return std::uint64_t{ShiftRight32(0x12345678u, 8)}; }, 0x00123456u},
    {"ShiftRight32 by 32", [] { return std::uint64_t{ShiftRight32(0xFFFFFFFFu, 32)}; }, 0},
    {"ShiftLeft8 by 7", [] { return std::uint64_t{ShiftLeft8(0x03, 7)}; }, 0x80},
    {"ShiftLeft8 by 8", [] { return std::uint64_t{ShiftLeft8(0xFF, 8)}; }, 0},
    {"ShiftRight8 by 0", [] { return std::uint64_t{ShiftRight8(0x81, 0)}; }, 0x81},
    {"ShiftRight8 by 8", [] { return std::uint64_t{ShiftRight8(0xFF, 8)}; }, 0},
    // Rotations wrap their count.
    {"RotateLeft32 by 33", [] { return std::uint64_t{RotateLeft32(1, 33)}; }, 2},
    {"RotateLeft32 by 32", [] { return std::uint64_t{RotateLeft32(0x12345678u, 32)}; },
     0x12345678u},
    {"RotateRight32 by 1", [] { return std::uint64_t{RotateRight32(1, 1)}; }, 0x80000000u},
    {"RotateRight32 by 33", [] { return std::uint64_t{RotateRight32(1, 33)}; }, 0x80000000u},
    {"RotateLeft8 of 0x81 by 1", [] { return std::uint64_t{RotateLeft8(0x81, 1)}; }, 0x03},
    {"RotateLeft8 by 9", [] { return std::uint64_t{RotateLeft8(0x81, 9)}; }, 0x03},
    {"RotateRight8 of 0x81 by 1", [] { return std::uint64_t{RotateRight8(0x81, 1)}; }, 0xC0},
    // Logic.
    {"Not32 of 0", [] { return std::uint64_t{Not32(0)}; }, 0xFFFFFFFFu},
    {"Not8 of 0", [] { return std::uint64_t{Not8(0)}; }, 255},
    {"And8", [] { return std::uint64_t{And8(0xF0, 0x3C)}; }, 0x30},
    {"Or8", [] { return std::uint64_t{Or8(0xF0, 0x0F)}; }, 0xFF},
    {"Xor8", [] { return std::uint64_t{Xor8(0xFF, 0x0F)}; }, 0xF0},
    {"Xor32", [] { return std::uint64_t{Xor32(0xFFFF0000u, 0xFF00FF00u)}; }, 0x00FFFF00u},
    // Wrapping address and word arithmetic.
    {"Add32 wraps", [] { return std::uint64_t{Add32(0xFFFFFFFFu, 2)}; }, 1},
    {"Subtract32 wraps", [] { return std::uint64_t{Subtract32(0, 1)}; }, 0xFFFFFFFFu},
    {"AddAddress", [] { return std::uint64_t{AddAddress(0x1000, 0x234)}; }, 0x1234},
    {"PassSecond", [] { return std::uint64_t{PassSecond(7, 9)}; }, 9},
    // Carry and borrow at the edges.
    {"AddWithCarry32 max + 1",
     [] {
       std::uint32_t a = 0xFFFFFFFFu;
       // The sum replaces `a` and the carry is returned, so the call stands in its own statement:
       // as an argument beside `a`, it might be evaluated after `a` had been read. Here the sum is
       // 2^32, leaving 0 and a carry, packed as 1.
       bool carry = AddWithCarry32(a, 1);
       return WithFlag(a, carry);
     },
     WithFlag(0, true)},
    {"AddWithCarry32 max + 0",
     [] {
       std::uint32_t a = 0xFFFFFFFFu;
       // The sum equals the operand it started from, and that must not count as a carry; a test of
       // "not greater than before" would get this wrong.
       bool carry = AddWithCarry32(a, 0);
       return WithFlag(a, carry);
     },
     WithFlag(0xFFFFFFFFu, false)},
    {"AddWithCarry8 200 + 56",
     [] {
       std::uint8_t a = 200;
       // 256 is the first sum that no longer fits a byte; the next case stops at 255, the last
       // that does.
       bool carry = AddWithCarry8(a, 56);
       return WithFlag(a, carry);
     },
     WithFlag(0, true)},
    {"AddWithCarry8 200 + 55",
     [] {
       std::uint8_t a = 200;
       bool carry = AddWithCarry8(a, 55);
       return WithFlag(a, carry);
     },
     WithFlag(255, false)},
    {"SubtractWithBorrow32 0 - 1",
     [] {
       std::uint32_t a = 0;
       // Goes below zero by one, so the word wraps to its maximum and the borrow is set. Equal
       // operands, in the next case, reach 0 without one.
       bool borrow = SubtractWithBorrow32(a, 1);
       return WithFlag(a, borrow);
     },
     WithFlag(0xFFFFFFFFu, true)},
    {"SubtractWithBorrow32 5 - 5",
     [] {
       std::uint32_t a = 5;
       bool borrow = SubtractWithBorrow32(a, 5);
       return WithFlag(a, borrow);
     },
     WithFlag(0, false)},
    {"SubtractWithBorrow8 0 - 1",
     [] {
       std::uint8_t a = 0;
       bool borrow = SubtractWithBorrow8(a, 1);
       return WithFlag(a, borrow);
     },
     WithFlag(255, true)},
    // Byte and half-word builders.
    {"MakeHalfWord 1, 2", [] { return std::uint64_t{MakeHalfWord(1, 2)}; }, 1 * 256 + 2},
    {"MakeWord 1, 2", [] { return std::uint64_t{MakeWord(1, 2)}; }, 1 * 65536 + 2},
    {"MakeWord 0xFFFF, 0xFFFF", [] { return std::uint64_t{MakeWord(0xFFFF, 0xFFFF)}; },
     0xFFFFFFFFu},
    {"HighByte", [] { return std::uint64_t{HighByte(1 * 256 + 2)}; }, 1},
    {"HighWord", [] { return std::uint64_t{HighWord(1 * 65536 + 2)}; }, 1},
    {"LowByte", [] { return std::uint64_t{LowByte(0x12345678u)}; }, 0x78},
    {"SignExtendByte -1",
     [] { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(SignExtendByte(-1))); },
     0xFFFFFFFFu},
    // Products, signed and unsigned, in their full width.
    {"MultiplyBytes 255 * 255", [] { return std::uint64_t{MultiplyBytes(255, 255)}; }, 65025},
    {"MultiplySignedBytes -128 * -128",
     [] { return static_cast<std::uint64_t>(MultiplySignedBytes(-128, -128)); }, 16384},
    {"MultiplySignedBytes -128 * 127",
     [] { return static_cast<std::uint64_t>(MultiplySignedBytes(-128, 127) + 20000); },
     -16256 + 20000},
    {"MultiplySignedHalfWords -32768 * -32768",
     [] { return static_cast<std::uint64_t>(MultiplySignedHalfWords(-32768, -32768)); },
     1073741824},
    {"MultiplyHalfWords uses the low halves",
     [] { return std::uint64_t{MultiplyHalfWords(0x1FFFFu, 0xAFFFFu)}; }, 0xFFFE0001u},
    // Division: the byte quotient is cut to its low byte.
    {"DivideHalfWordByByte 1024 / 2", [] { return std::uint64_t{DivideHalfWordByByte(1024, 2)}; },
     0},
    {"DivideHalfWordByByte 1000 / 4", [] { return std::uint64_t{DivideHalfWordByByte(1000, 4)}; },
     250},
    {"DivideWordByHalfWord", [] { return std::uint64_t{DivideWordByHalfWord(0xFFFFFu, 16)}; },
     0xFFFF},
    // Segments and the allocation kept inside one.
    {"CrossesSegment at a boundary", [] { return std::uint64_t{CrossesSegment(0x1FFFF, 2)}; }, 1},
    {"CrossesSegment up to a boundary", [] { return std::uint64_t{CrossesSegment(0x1FFFE, 2)}; },
     0},
    {"CrossesSegment in the high bits",
     [] { return std::uint64_t{CrossesSegment(std::uintptr_t{0x12345FFFFull}, 2)}; }, 1},
    {"AllocateInSegment of 0",
     [] {
       // Starts at 1 so that the wanted 0 must have been stored by the call.
       std::uintptr_t p = 1;
       AllocateInSegment(p, 0);
       return std::uint64_t{p};
     },
     0},
    {"AllocateInSegment of 34 never straddles", [] { return StraddlingBlocks(34); }, 0},
    {"AllocateInSegment of 1000 never straddles", [] { return StraddlingBlocks(1000); }, 0},
    // Block moves and fills.
    {"MoveBytesSafe onto a later overlap",
     [] { return DigitsAfter([](char* d) { MoveBytesSafe(AddressOf(d), AddressOf(d + 2), 7); }); },
     121234567},
    {"MoveBytesSafe onto an earlier overlap",
     [] { return DigitsAfter([](char* d) { MoveBytesSafe(AddressOf(d + 2), AddressOf(d), 7); }); },
     345678989},
    {"MoveBytesSafe of 0",
     [] { return DigitsAfter([](char* d) { MoveBytesSafe(AddressOf(d), AddressOf(d + 1), 0); }); },
     123456789},
    {"MoveBytes of 9, word by word and the rest",
     [] {
       return DigitsAfter([](char* d) {
         // A separate array, so source and target can't overlap. Nine isn't a multiple of 2, 4 or
         // 8, so a byte is left over whatever the word size.
         char source[] = "987654321";
         MoveBytes(AddressOf(source), AddressOf(d), 9);
       });
     },
     987654321},
    {"FillBytes", [] { return DigitsAfter([](char* d) { FillBytes(AddressOf(d + 1), 3, '0'); }); },
     100056789},
    {"FillHalfWords",
     [] {
       return DigitsAfter([](char* d) {
         std::uint16_t pair;
         // Copying the characters fixes their order in memory, so the fill reads "07" on a machine
         // of either byte order; a numeric constant would not.
         std::memcpy(&pair, "07", 2);
         // The count is in half-words: three of them cover six bytes, from the second digit to the
         // seventh, and leave the 1 before and the 89 after.
         FillHalfWords(AddressOf(d + 1), 3, pair);
       });
     },
     107070789},
};

TEST(WordOps, Operations) {
  Initialize();
  Initialize();  // the second call does nothing
  // EXPECT rather than ASSERT, so one wrong operation doesn't hide the cases after it.
  for (const Case& c : kCases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// The error stop's report goes to standard output; the death test reads the
// child's standard error, so the child sends the one to the other.
void StopWithReportOnStderr(void (*stop)()) {
  // The descriptor is switched before the console code is told of it. If `stop` came back, the
  // child would not exit with the expected code and the death test would fail.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  ConsoleTesting::StreamsReplaced();
  stop();
}

TEST(WordOpsDeathTest, FailedCheckAndBadDivisorsEndInTheErrorStop) {
  // In this style the child starts the test program afresh and runs this test up to its own death
  // statement, instead of going on from a fork of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A check that holds must return; if it ended the process, nothing below would run.
  Check(true, "nothing failed");
  // The report, then what failed.
  EXPECT_EXIT(StopWithReportOnStderr([] { Check(false, "a record allocation failed"); }),
              testing::ExitedWithCode(9), "error 3[^0-9].*\na record allocation failed\n");
  // The [^0-9] after the number keeps a longer one, such as 60, from matching.
  EXPECT_EXIT(StopWithReportOnStderr([] { DivideHalfWordByByte(10, 0); }),
              testing::ExitedWithCode(9), "error 6[^0-9]");
  // The quotient 65536 is one more than 16 bits hold. Unlike the byte division, which cuts 1024 /
  // 2 = 512 to 0, this one stops, and with another number than a zero divisor gives.
  EXPECT_EXIT(StopWithReportOnStderr([] { DivideWordByHalfWord(0x10000u, 1); }),
              testing::ExitedWithCode(9), "error 1[^0-9]");
}

}  // namespace
