#pragma once
// A console that stands in for platform_video and records every video call,
// so that a test sees exactly what SetScreenSize asked of the console.
#include <cstdint>
#include <string>
#include <vector>

namespace RecordingVideo {

// The console before the calls: its size, and where its cursor is. A
// position that cannot be read makes VioGetCurPos fail. A console that keeps
// its size ignores VioSetMode, as a terminal may; one that takes another
// size takes `takes` rows (0 for the rows asked for).
enum class Sizing { kTakes, kKeeps };
void Reset(std::uint16_t rows, std::uint16_t cols, std::uint16_t cursorRow, std::uint16_t cursorCol,
           bool cursorReadable = true, Sizing sizing = Sizing::kTakes, std::uint16_t takes = 0);
// One line per call, such as "SetMode 25x80" or "SetCurPos 24,5".
const std::vector<std::string>& Calls();

}  // namespace RecordingVideo
