/*
 * Turns bytes into terminal text through a small state machine: Show keeps the bytes of an
 * unfinished character in State and returns 0 until a byte completes or breaks it. The caller
 * passes one State, zeroed at first, through the calls in byte order, with kShownLimit bytes free
 * in `out`: three held bytes and a new one, at four characters each, make 16.
 */
#include "platform/control_filter.h"

#include <cstring>

#include "platform/utf8.h"

namespace ControlFilter {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// A byte that is no part of a character.
std::size_t ShowAlone(unsigned char byte, char* out) {
  if (byte == '\t' || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F) ||
      byte >= 0xA0) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  if (byte < 0x20 || byte == 0x7F) {
    out[0] = '^';
    out[1] = byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
    return 2;
  }
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHexDigits[byte >> 4];
  out[3] = kHexDigits[byte & 0xF];
  return 4;
}

}  // namespace

std::size_t Show(State& state, unsigned char byte, char* out) {
  std::size_t used = 0;
  if (state.heldCount > 0) {
    if (Utf8::Continues(state.held[0], state.heldCount, byte)) {
      state.held[state.heldCount++] = byte;
      if (state.heldCount < state.length) return 0;
      state.heldCount = 0;
      if (Utf8::IsC1Control(Utf8::CodePoint(state.held, state.length))) {
        std::memcpy(out, "\\u00", 4);
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8, so the second byte is the code's low byte:
        // C2 9B gives 9 and B.
        out[4] = kHexDigits[state.held[1] >> 4];
        out[5] = kHexDigits[state.held[1] & 0xF];
        return 6;
      }
      std::memcpy(out, state.held, state.length);
      return state.length;
    }
    // The byte that breaks a character is then judged afresh: C3 followed by A gives C3 alone,
    // then A.
    used = Finish(state, out);
  }
  unsigned length = Utf8::CharacterLength(byte);
  if (length == 0) return used + ShowAlone(byte, out + used);
  state.held[0] = byte;
  state.heldCount = 1;
  state.length = length;
  return used;
}

// Held bytes that never became a character are each shown on their own.
std::size_t Finish(State& state, char* out) {
  std::size_t used = 0;
  for (unsigned i = 0; i < state.heldCount; ++i) used += ShowAlone(state.held[i], out + used);
  state.heldCount = 0;
  return used;
}

}  // namespace ControlFilter
