#pragma once
// A console that stands in for platform_video and records every video call,
// so that a test sees exactly what SetScreenSize asked of the console.
#include <cstdint>
#include <string>
#include <vector>

namespace RecordingVideo {

// The console before the calls: its size, and where its cursor is. A
// position that cannot be read makes VioGetCurPos fail.
void Reset(std::uint16_t rows, std::uint16_t cols, std::uint16_t cursorRow, std::uint16_t cursorCol,
           bool cursorReadable = true);
// One line per call, such as "SetMode 25x80" or "SetCurPos 24,5".
const std::vector<std::string>& Calls();

}  // namespace RecordingVideo
