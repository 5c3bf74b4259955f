#pragma once
#include <cstddef>
#include <cstdint>

// UTF-8 for the console's filter and the window title alike: a character
// counts only in its shortest form, never as a surrogate and never beyond
// U+10FFFF, since a lenient terminal would obey an overlong control
// (E0 80 87 is a hidden BEL).
namespace Utf8 {

// The longest character, in bytes.
constexpr unsigned kLongest = 4;

// The length (2 to 4) of the character that `lead` begins; 0 when it begins
// none (ASCII, a continuation byte, C0, C1, F5 and up).
unsigned CharacterLength(unsigned char lead);

// Whether `byte` can be the byte at `index` (1 to 3) of the character that
// `lead` begins.
bool Continues(unsigned char lead, unsigned index, unsigned char byte);

// The code point of the well-formed character of `length` bytes at `bytes`.
std::uint32_t CodePoint(const unsigned char* bytes, unsigned length);

// The length (2 to 4) and code point of the well-formed character at the
// start of `text` (`size` bytes readable); 0 when it begins with none.
unsigned Decode(const unsigned char* text, std::size_t size, std::uint32_t& codePoint);

// U+0080 to U+009F: a control that a UTF-8 terminal obeys.
constexpr bool IsC1Control(std::uint32_t codePoint) {
  return codePoint >= 0x80 && codePoint <= 0x9F;
}

}  // namespace Utf8
