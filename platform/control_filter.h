#pragma once
#include <cstddef>

// How text bound for a terminal shows its control characters, one byte at a
// time, so that the text cannot drive the terminal:
// - ESC is "^[", the other C0 controls but TAB, CR and LF likewise ("^A",
//   "^@" for NUL), DEL is "^?";
// - a C1 control as a UTF-8 character (U+0080 to U+009F) is "\u009B";
// - a byte from 0x80 to 0x9F outside a well-formed character is "\x9B";
// - everything else goes out as it is.
// Hex digits are upper case. The bytes of a character split between two
// writes (at most three) are held until it completes or cannot; Finish gives
// out what is held. Pure functions, async-signal-safe.
namespace ControlFilter {

struct State {
  unsigned char held[4];
  unsigned heldCount;  // 0 when nothing is held
  unsigned length;     // of the character that the held bytes begin
};

// The most that one byte, or the finish, puts into `out`.
constexpr std::size_t kShownLimit = 16;

std::size_t Show(State& state, unsigned char byte, char* out);
std::size_t Finish(State& state, char* out);

}  // namespace ControlFilter
