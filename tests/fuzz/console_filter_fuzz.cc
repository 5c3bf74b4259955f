// The console's control-character filter fed arbitrary bytes, one at a time
// as the console feeds it, then finished: what it shows is held against a
// model written from the filter's description and not from its code (the
// whole text at once, with the well-formed UTF-8 sequences of the Unicode
// standard's table 3-7 looked up ahead), and against what a terminal would
// obey: the shown text holds no control character but TAB, CR and LF, raw or
// as UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/control_filter.h"

namespace {

#define EXPECT(condition, what)                                                 \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "console_filter_fuzz: %s (%s)\n", what, #condition); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// Table 3-7: the well-formed sequences of two to four bytes, each byte's
// range in turn.
struct Row {
  int length;
  unsigned char low[4];
  unsigned char high[4];
};
const Row kWellFormed[] = {
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

// The length of the well-formed multi-byte character at `at`, or 0.
std::size_t CharacterAt(const std::string& text, std::size_t at) {
  for (const Row& row : kWellFormed) {
    if (at + row.length > text.size()) continue;
    bool fits = true;
    for (int i = 0; i < row.length && fits; ++i) {
      unsigned char byte = static_cast<unsigned char>(text[at + i]);
      fits = byte >= row.low[i] && byte <= row.high[i];
    }
    if (fits) return static_cast<std::size_t>(row.length);
  }
  return 0;
}

std::string Hex(const char* prefix, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%02X", prefix, value);
  return text;
}

std::string Model(const std::string& text) {
  std::string shown;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = CharacterAt(text, at);
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (length == 2) {
      unsigned code = (byte & 0x1Fu) << 6 | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
      shown += code >= 0x80 && code <= 0x9F ? Hex("\\u00", code) : text.substr(at, 2);
    } else if (length > 0) {
      shown += text.substr(at, length);
    } else if (byte == '\t' || byte == '\r' || byte == '\n') {
      shown += static_cast<char>(byte);
    } else if (byte < 0x20) {
      shown += '^';
      shown += static_cast<char>('@' + byte);
    } else if (byte == 0x7F) {
      shown += "^?";
    } else if (byte >= 0x80 && byte <= 0x9F) {
      shown += Hex("\\x", byte);
    } else {
      shown += static_cast<char>(byte);
    }
    at += length > 0 ? length : 1;
  }
  return shown;
}

// Nothing in `shown` that a terminal obeys, whether it reads it as UTF-8 or
// byte by byte.
void CheckHarmless(const std::string& shown) {
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t length = CharacterAt(shown, at);
    unsigned char byte = static_cast<unsigned char>(shown[at]);
    if (length == 2)
      EXPECT(byte != 0xC2 || static_cast<unsigned char>(shown[at + 1]) > 0x9F,
             "a C1 control as UTF-8 is shown");
    if (length == 0) {
      EXPECT(byte >= 0x20 || byte == '\t' || byte == '\r' || byte == '\n', "a C0 control is shown");
      EXPECT(byte != 0x7F, "DEL is shown");
      EXPECT(byte < 0x80 || byte > 0x9F, "a C1 byte outside a character is shown");
    }
    at += length > 0 ? length : 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ControlFilter::State filter{};
  std::string shown;
  char out[ControlFilter::kShownLimit + 1];
  for (unsigned char byte : text) {
    out[ControlFilter::kShownLimit] = '#';
    std::size_t n = ControlFilter::Show(filter, byte, out);
    EXPECT(n <= ControlFilter::kShownLimit && out[ControlFilter::kShownLimit] == '#',
           "more than the limit");
    EXPECT(filter.heldCount <= 3, "more than three bytes held");
    shown.append(out, n);
  }
  std::size_t n = ControlFilter::Finish(filter, out);
  EXPECT(n <= ControlFilter::kShownLimit, "more than the limit at the finish");
  EXPECT(filter.heldCount == 0, "bytes still held after the finish");
  shown.append(out, n);

  EXPECT(shown == Model(text), "differs from the model");
  CheckHarmless(shown);
  return 0;
}
