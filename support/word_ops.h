/*
 * Plain functions over values and raw addresses. Additions and subtractions wrap at their width,
 * and shifts and rotates accept any count. Check and a zero divisor end the program, whereas
 * AllocateInSegment reports an exhausted heap as address 0, which its caller must test.
 */
#pragma once
#include <cstdint>

// Small word, byte and block operations. Addresses are std::uintptr_t; a
// 64 KB segment is the set of addresses that agree on every bit above the
// low 16.
namespace WordOps {

void Initialize();  // once

template <typename T>
inline void Discard(const T&) {}
// False ends the program with the error stop for an invalid location, and
// `what` (what failed) on standard error.
void Check(bool condition, const char* what);

// Compares the segments of the first and last byte: 16 bytes at 0xFFF0 end at 0xFFFF and stay
// inside, 17 cross.
bool CrossesSegment(std::uintptr_t address, std::uintptr_t size);
// Up to 65535 bytes, blocks that cross a boundary are held until one fits, since freeing them
// sooner could bring the same block back. Larger blocks may cross; size 0 gives address 0.
void AllocateInSegment(std::uintptr_t& p, std::uint32_t size);
void ReleaseBlock(std::uintptr_t p, std::uint32_t size);

std::uint32_t And32(std::uint32_t a, std::uint32_t b);
std::uint8_t And8(std::uint8_t a, std::uint8_t b);
std::uint32_t Or32(std::uint32_t a, std::uint32_t b);
std::uint8_t Or8(std::uint8_t a, std::uint8_t b);
std::uint32_t Xor32(std::uint32_t a, std::uint32_t b);
std::uint8_t Xor8(std::uint8_t a, std::uint8_t b);
std::uint32_t Not32(std::uint32_t a);
std::uint8_t Not8(std::uint8_t a);
// Rotate counts wrap at the width, so the byte 0x81 rotated left by 9 gives 0x03; shifting by the
// width or more gives 0.
std::uint32_t RotateLeft32(std::uint32_t a, std::uint32_t n);
std::uint8_t RotateLeft8(std::uint8_t a, std::uint32_t n);
std::uint32_t ShiftLeft32(std::uint32_t a, std::uint32_t n);
std::uint8_t ShiftLeft8(std::uint8_t a, std::uint32_t n);
std::uint32_t RotateRight32(std::uint32_t a, std::uint32_t n);
std::uint8_t RotateRight8(std::uint8_t a, std::uint32_t n);
std::uint32_t ShiftRight32(std::uint32_t a, std::uint32_t n);
std::uint8_t ShiftRight8(std::uint8_t a, std::uint32_t n);
std::uint32_t PassThrough1(std::uint32_t a);
std::uint32_t PassSecond(std::uint32_t a, std::uint32_t b);
std::uint32_t ZeroResult1(std::uint32_t a);
std::uint32_t ZeroResult2(std::uint32_t a);
std::uint32_t PassThrough2(std::uint32_t a);
std::uintptr_t AddAddress(std::uintptr_t a, std::uintptr_t b);
std::uintptr_t SubtractAddress(std::uintptr_t a, std::uintptr_t b);
std::uint32_t Add32(std::uint32_t a, std::uint32_t b);
std::uint32_t Subtract32(std::uint32_t a, std::uint32_t b);
std::uint8_t LowByte(std::uint32_t a);
std::uint8_t HighByte(std::uint16_t a);
std::uint16_t MakeHalfWord(std::uint8_t high, std::uint8_t low);
std::int32_t SignExtendByte(std::int8_t a);
std::uint32_t PassThrough3(std::uint32_t a);
std::uint16_t HighWord(std::uint32_t a);
std::uint32_t MakeWord(std::uint16_t high, std::uint16_t low);
bool AddWithCarry32(std::uint32_t& a, std::uint32_t b);
// No carry comes in: 200 + 100 leaves 44 in `a` and returns true.
bool AddWithCarry8(std::uint8_t& a, std::uint8_t b);
bool SubtractWithBorrow32(std::uint32_t& a, std::uint32_t b);
bool SubtractWithBorrow8(std::uint8_t& a, std::uint8_t b);
std::uint32_t MultiplyHalfWords(std::uint32_t a, std::uint32_t b);
std::uint16_t MultiplyBytes(std::uint8_t a, std::uint8_t b);
std::int32_t MultiplySignedHalfWords(std::int16_t a, std::int16_t b);
std::int16_t MultiplySignedBytes(std::int8_t a, std::int8_t b);
std::uint8_t DivideHalfWordByByte(std::uint16_t a, std::uint8_t b);
std::uint16_t DivideWordByHalfWord(std::uint32_t a, std::uint16_t b);
void MoveBytes(std::uintptr_t source, std::uintptr_t destination, std::uint32_t n);
void CopyBytes(std::uintptr_t source, std::uintptr_t destination, std::uint32_t n);
// Copies through a temporary heap block, so overlapping blocks arrive intact; failing to allocate
// it ends the program.
void MoveBytesSafe(std::uintptr_t source, std::uintptr_t destination, std::uint32_t n);
void FillBytes(std::uintptr_t destination, std::uint32_t n, std::uint8_t value);
// `n` counts half words, so 2 * n bytes are written.
void FillHalfWords(std::uintptr_t destination, std::uint32_t n, std::uint16_t value);

}  // namespace WordOps
