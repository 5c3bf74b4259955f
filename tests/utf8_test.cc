// The one UTF-8 decoder of the console's filter and the window title: which
// bytes make a character, and which code point it is.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds Decode one byte string per row and compares the length it returns, and the code point
// where there is one. The rows come in pairs around the limits: e0 a0 80 is U+0800 and accepted,
// while e0 9f bf would be U+07FF, which fits in two bytes, and is refused.
TEST(Utf8, DecodesOnlyWellFormedCharacters) {
  struct Case {
    const char* name;
    // Built from a literal, so it ends at the first zero byte; a row that needs a real NUL inside
    // must give its length explicitly.
    std::string bytes;
    unsigned length;  // 0: no character begins here
    std::uint32_t codePoint;
  };
  // As a worked row, c3 bc gives 3 from the lead byte and 0x3c from the second, and 3 * 64 + 0x3c
  // is 0xFC. ASCII yields length 0 like malformed input, so a 0 alone does not mean the bytes are
  // bad.
  const Case cases[] = {
      {"ASCII stands alone", "A", 0, 0},
      {"nothing", "", 0, 0},
      {"the first two-byte character", "\xc2\x80", 2, 0x80},
      {"the last C1 control", "\xc2\x9f", 2, 0x9F},
      {"an umlaut", "\xc3\xbc", 2, 0xFC},
      {"the last two-byte character", "\xdf\xbf", 2, 0x7FF},
      {"the first three-byte character", "\xe0\xa0\x80", 3, 0x800},
      {"a quotation mark", "\xe2\x80\x9c", 3, 0x201C},
      {"the last before the surrogates", "\xed\x9f\xbf", 3, 0xD7FF},
      {"the first after them", "\xee\x80\x80", 3, 0xE000},
      {"the replacement character", "\xef\xbf\xbd", 3, 0xFFFD},
      {"the first four-byte character", "\xf0\x90\x80\x80", 4, 0x10000},
      {"an emoji", "\xf0\x9f\x98\x80", 4, 0x1F600},
      {"the last code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"only the first character counts", "\xc3\xbc\xc3\xbc", 2, 0xFC},
      {"an overlong BEL in three bytes", "\xe0\x80\x87", 0, 0},
      {"an overlong ESC in two bytes", "\xc0\x9b", 0, 0},
      {"an overlong DEL in two bytes", "\xc1\xbf", 0, 0},
      {"an overlong NUL in four bytes", "\xf0\x80\x80\x80", 0, 0},
      {"the last overlong three-byte form", "\xe0\x9f\xbf", 0, 0},
      {"the last overlong four-byte form", "\xf0\x8f\xbf\xbf", 0, 0},
      {"the first surrogate", "\xed\xa0\x80", 0, 0},
      {"the last surrogate", "\xed\xbf\xbf", 0, 0},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"a lead byte that never begins one", "\xf5\x80\x80\x80", 0, 0},
      {"a continuation byte alone", "\x80", 0, 0},
      {"a C1 byte alone", "\x9b", 0, 0},
      {"a character cut short", "\xe2\x80", 0, 0},
      {"a character broken off by ASCII", "\xe2\x80x", 0, 0},
      {"a character broken off by a lead byte", "\xf0\x9f\xc3\xbc", 0, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t codePoint = 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(Utf8::Decode(bytes, c.bytes.size(), codePoint), c.length) << c.name;
    // For length 0 the table's code point is only a filler, and what Decode leaves in the variable
    // is not checked.
    if (c.length != 0) {
      EXPECT_EQ(codePoint, c.codePoint) << c.name;
    }
  }
}

// The size given is all that may be read, even where more bytes follow.
TEST(Utf8, ReadsNoFurtherThanTheSizeGiven) {
  const unsigned char bytes[] = {0xe2, 0x80, 0x9c};
  std::uint32_t codePoint = 0;
  // The missing third byte does lie in the array, so a decoder that looked past the size would
  // return 3 here.
  EXPECT_EQ(Utf8::Decode(bytes, 2, codePoint), 0u);
  EXPECT_EQ(Utf8::Decode(bytes, 3, codePoint), 3u);
}

}  // namespace
