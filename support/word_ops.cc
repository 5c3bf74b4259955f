#include "support/word_ops.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace WordOps {

namespace {

bool initialized = false;

constexpr std::uint32_t kLargestSegmentBlock = 65535;
constexpr unsigned kSegmentBits = 16;

// A rejected block holds the link to the block rejected before it. A block
// that crosses a segment boundary is longer than the heap's alignment, which
// is at least the size of an address, so the link always fits.
static_assert(alignof(std::max_align_t) >= sizeof(std::uintptr_t));

unsigned char* Bytes(std::uintptr_t address) { return reinterpret_cast<unsigned char*>(address); }

}  // namespace

// The heap is the C library's and needs no setting up of its own.
void Initialize() {
  if (initialized) return;
  initialized = true;
}

void Check(bool condition, const char* what) {
  if (!condition) Process::ErrorStop(Process::kInvalidLocation, what);
}

// A block of no bytes lies in no segment, so it crosses none.
bool CrossesSegment(std::uintptr_t address, std::uintptr_t size) {
  if (size == 0) return false;
  return (address >> kSegmentBits) != ((address + size - 1) >> kSegmentBits);
}

void AllocateInSegment(std::uintptr_t& p, std::uint32_t size) {
  if (size == 0) {
    p = 0;
    return;
  }
  if (size > kLargestSegmentBlock) {
    p = reinterpret_cast<std::uintptr_t>(std::malloc(size));
    return;
  }
  std::uintptr_t rejected = 0;  // the last rejected block; each links to the one before
  for (;;) {
    p = reinterpret_cast<std::uintptr_t>(std::malloc(size));
    if (!CrossesSegment(p, size)) break;  // a null block crosses nothing
    std::memcpy(Bytes(p), &rejected, sizeof rejected);
    rejected = p;
  }
  while (rejected != 0) {
    std::uintptr_t before;
    std::memcpy(&before, Bytes(rejected), sizeof before);
    ReleaseBlock(rejected, size);
    rejected = before;
  }
}

void ReleaseBlock(std::uintptr_t p, std::uint32_t) { std::free(Bytes(p)); }

std::uint32_t And32(std::uint32_t a, std::uint32_t b) { return a & b; }
std::uint8_t And8(std::uint8_t a, std::uint8_t b) { return LowByte(And32(a, b)); }
std::uint32_t Or32(std::uint32_t a, std::uint32_t b) { return a | b; }
std::uint8_t Or8(std::uint8_t a, std::uint8_t b) { return LowByte(Or32(a, b)); }
std::uint32_t Xor32(std::uint32_t a, std::uint32_t b) { return a ^ b; }
std::uint8_t Xor8(std::uint8_t a, std::uint8_t b) { return LowByte(Xor32(a, b)); }
std::uint32_t Not32(std::uint32_t a) { return 0xFFFFFFFFu - a; }
std::uint8_t Not8(std::uint8_t a) { return static_cast<std::uint8_t>(255 - a); }

std::uint32_t RotateLeft32(std::uint32_t a, std::uint32_t n) {
  return std::rotl(a, static_cast<int>(n % 32));
}
std::uint8_t RotateLeft8(std::uint8_t a, std::uint32_t n) {
  return std::rotl(a, static_cast<int>(n % 8));
}
std::uint32_t ShiftLeft32(std::uint32_t a, std::uint32_t n) { return n > 31 ? 0 : a << n; }
std::uint8_t ShiftLeft8(std::uint8_t a, std::uint32_t n) {
  return n > 7 ? 0 : static_cast<std::uint8_t>(a << n);
}
std::uint32_t RotateRight32(std::uint32_t a, std::uint32_t n) {
  return std::rotr(a, static_cast<int>(n % 32));
}
std::uint8_t RotateRight8(std::uint8_t a, std::uint32_t n) {
  return std::rotr(a, static_cast<int>(n % 8));
}
std::uint32_t ShiftRight32(std::uint32_t a, std::uint32_t n) { return n > 31 ? 0 : a >> n; }
std::uint8_t ShiftRight8(std::uint8_t a, std::uint32_t n) {
  return n > 7 ? 0 : static_cast<std::uint8_t>(a >> n);
}

std::uint32_t PassThrough1(std::uint32_t a) { return a; }
std::uint32_t PassSecond(std::uint32_t, std::uint32_t b) { return b; }
std::uint32_t ZeroResult1(std::uint32_t) { return 0; }
std::uint32_t ZeroResult2(std::uint32_t) { return 0; }
std::uint32_t PassThrough2(std::uint32_t a) { return a; }

std::uintptr_t AddAddress(std::uintptr_t a, std::uintptr_t b) { return a + b; }
std::uintptr_t SubtractAddress(std::uintptr_t a, std::uintptr_t b) { return a - b; }
std::uint32_t Add32(std::uint32_t a, std::uint32_t b) { return a + b; }
std::uint32_t Subtract32(std::uint32_t a, std::uint32_t b) { return a - b; }

std::uint8_t LowByte(std::uint32_t a) { return static_cast<std::uint8_t>(a & 255); }
std::uint8_t HighByte(std::uint16_t a) { return static_cast<std::uint8_t>((a >> 8) & 255); }
std::uint16_t MakeHalfWord(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>(high * 256 + low);
}
std::int32_t SignExtendByte(std::int8_t a) { return a; }
std::uint32_t PassThrough3(std::uint32_t a) { return a; }
std::uint16_t HighWord(std::uint32_t a) { return static_cast<std::uint16_t>(a >> 16); }
std::uint32_t MakeWord(std::uint16_t high, std::uint16_t low) {
  return static_cast<std::uint32_t>(high) * 65536u + low;
}

bool AddWithCarry32(std::uint32_t& a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  bool carry = sum < a;
  a = sum;
  return carry;
}
bool AddWithCarry8(std::uint8_t& a, std::uint8_t b) {
  unsigned sum = static_cast<unsigned>(a) + b;
  a = LowByte(sum);
  return sum > 255;
}
bool SubtractWithBorrow32(std::uint32_t& a, std::uint32_t b) {
  bool borrow = a < b;
  a -= b;  // wraps by 2^32 exactly when it borrows
  return borrow;
}
bool SubtractWithBorrow8(std::uint8_t& a, std::uint8_t b) {
  bool borrow = a < b;
  a = static_cast<std::uint8_t>(borrow ? a - b + 256 : a - b);
  return borrow;
}

std::uint32_t MultiplyHalfWords(std::uint32_t a, std::uint32_t b) {
  return (a & 0xFFFFu) * (b & 0xFFFFu);
}
std::uint16_t MultiplyBytes(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint16_t>(a * b);
}
std::int32_t MultiplySignedHalfWords(std::int16_t a, std::int16_t b) {
  return static_cast<std::int32_t>(a) * b;
}
std::int16_t MultiplySignedBytes(std::int8_t a, std::int8_t b) {
  return static_cast<std::int16_t>(SignExtendByte(a) * SignExtendByte(b));
}

// A zero divisor ends in the error stop for it, as the processor's divide
// trap would; a quotient too wide for its half word is a value out of range.
std::uint8_t DivideHalfWordByByte(std::uint16_t a, std::uint8_t b) {
  if (b == 0) Process::ErrorStop(Process::kZeroDivisor);
  return LowByte(a / b);
}
std::uint16_t DivideWordByHalfWord(std::uint32_t a, std::uint16_t b) {
  if (b == 0) Process::ErrorStop(Process::kZeroDivisor);
  std::uint32_t quotient = a / b;
  if (quotient > 0xFFFFu) Process::ErrorStop(Process::kValueOutOfRange);
  return static_cast<std::uint16_t>(quotient);
}

// Each word goes through a local, so that even overlapping blocks are read
// and written without undefined behaviour (though not copied faithfully).
void MoveBytes(std::uintptr_t source, std::uintptr_t destination, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; n - i >= 4; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, Bytes(source + i), 4);
    std::memcpy(Bytes(destination + i), &word, 4);
  }
  for (; i < n; ++i) Bytes(destination)[i] = Bytes(source)[i];
}

void CopyBytes(std::uintptr_t source, std::uintptr_t destination, std::uint32_t n) {
  MoveBytes(source, destination, n);
}

void MoveBytesSafe(std::uintptr_t source, std::uintptr_t destination, std::uint32_t n) {
  if (n == 0) return;
  std::uintptr_t temporary = reinterpret_cast<std::uintptr_t>(std::malloc(n));
  Check(temporary != 0, "temporary block allocation failed");
  MoveBytes(source, temporary, n);
  MoveBytes(temporary, destination, n);
  ReleaseBlock(temporary, n);
}

void FillBytes(std::uintptr_t destination, std::uint32_t n, std::uint8_t value) {
  for (std::uint32_t i = 0; i < n; ++i) Bytes(destination)[i] = value;
}

// Writing through a null destination is a null reference used.
void FillHalfWords(std::uintptr_t destination, std::uint32_t n, std::uint16_t value) {
  if (n > 0) Check(destination != 0, "half words filled at a null address");
  std::uintptr_t address = destination;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::memcpy(Bytes(address), &value, sizeof value);
    address = AddAddress(address, 2);
  }
}

}  // namespace WordOps
