/*
 * Decode takes the length from the lead byte and has Continues check each later byte before
 * CodePoint, which checks nothing itself, joins the bits.
 */
#include "platform/utf8.h"

namespace Utf8 {

unsigned CharacterLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool Continues(unsigned char lead, unsigned index, unsigned char byte) {
  unsigned char low = 0x80, high = 0xBF;
  // After these leads the second byte settles the range: ED A0 80 would be the surrogate U+D800,
  // so ED stops at 9F.
  if (index == 1 && lead == 0xE0) low = 0xA0;
  if (index == 1 && lead == 0xED) high = 0x9F;
  if (index == 1 && lead == 0xF0) low = 0x90;
  if (index == 1 && lead == 0xF4) high = 0x8F;
  return byte >= low && byte <= high;
}

std::uint32_t CodePoint(const unsigned char* bytes, unsigned length) {
  static constexpr unsigned char kLeadBits[kLongest + 1] = {0, 0, 0x1F, 0x0F, 0x07};
  std::uint32_t codePoint = bytes[0] & kLeadBits[length];
  // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
  for (unsigned i = 1; i < length; ++i) codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
  return codePoint;
}

unsigned Decode(const unsigned char* text, std::size_t size, std::uint32_t& codePoint) {
  if (size == 0) return 0;
  unsigned length = CharacterLength(text[0]);
  // A character cut off by the end also gives 0, with codePoint untouched.
  if (length == 0 || size < length) return 0;
  for (unsigned i = 1; i < length; ++i)
    if (!Continues(text[0], i, text[i])) return 0;
  codePoint = CodePoint(text, length);
  return length;
}

}  // namespace Utf8
