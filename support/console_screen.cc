#include "support/console_screen.h"

#include <cstdint>

#include "platform/process.h"
#include "platform/video.h"
#include "support/word_ops.h"

namespace {

constexpr HVIO kDefaultVio = 0;
constexpr std::uint32_t kModeInfoSize = sizeof(VIOMODEINFO);  // 34
constexpr std::uint32_t kLargestCount = 65535;                // the mode's fields are 16-bit
constexpr std::uint32_t kDefaultRows = 25;
constexpr std::uint32_t kDefaultCols = 80;
constexpr std::size_t kArgTextSize = 128;

// A space on light grey on black: what scrolling uncovers.
constexpr std::uint8_t kBlankCell[2] = {0x20, 0x07};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace ConsoleScreen {

// The console is left as it is for a count of 0 or above 65535, when its
// mode cannot be read (no terminal) or no mode record can be had. A cursor
// that cannot be read is left where the console puts it.
//
// A terminal may keep its own size (tmux, a window the user sized), so the
// cursor step works on the size read again after the request: a console that
// kept its size gets no scroll and no cursor move over rows it still shows.
void SetScreenSize(std::uint32_t rows, std::uint32_t cols) {
  if (rows == 0 || rows > kLargestCount || cols == 0 || cols > kLargestCount) return;

  std::uint16_t cursorRow = 0;
  std::uint16_t cursorCol = 0;
  bool cursorKnown = VioGetCurPos(&cursorRow, &cursorCol, kDefaultVio) == NO_ERROR;

  std::uintptr_t block = 0;
  WordOps::AllocateInSegment(block, kModeInfoSize);
  if (block == 0) return;
  VIOMODEINFO* modeInfo = reinterpret_cast<VIOMODEINFO*>(block);
  modeInfo->cb = kModeInfoSize;
  if (VioGetMode(modeInfo, kDefaultVio) != NO_ERROR) {
    WordOps::ReleaseBlock(block, kModeInfoSize);
    return;
  }

  const std::uint32_t shownRows = modeInfo->row;
  const std::uint32_t shownCols = modeInfo->col;
  bool changed = false;
  if (modeInfo->row != rows) {
    modeInfo->row = static_cast<std::uint16_t>(rows);
    changed = true;
  }
  if (modeInfo->col != cols) {
    modeInfo->col = static_cast<std::uint16_t>(cols);
    changed = true;
  }

  if (changed) {
    std::uint32_t takenRows = rows;
    std::uint32_t takenCols = cols;
    VioSetMode(modeInfo, kDefaultVio);
    if (VioGetMode(modeInfo, kDefaultVio) == NO_ERROR) {
      takenRows = modeInfo->row;
      takenCols = modeInfo->col;
    }
    bool resized = takenRows != shownRows || takenCols != shownCols;
    if (cursorKnown && resized) {
      if (cursorRow >= takenRows) {
        // Row 0 stays; the rest moves up one line to make room at the bottom.
        VioScrollUp(1, 0, static_cast<std::uint16_t>(takenRows - 1),
                    static_cast<std::uint16_t>(takenCols - 1), 1, kBlankCell, kDefaultVio);
        cursorRow = static_cast<std::uint16_t>(takenRows - 1);
      }
      VioSetCurPos(cursorRow, cursorCol, kDefaultVio);
    }
  }

  WordOps::ReleaseBlock(block, kModeInfoSize);
}

void SkipBlanks(const char* argText, std::size_t size, std::uint32_t& scanPos) {
  while (scanPos < size && argText[scanPos] == ' ') ++scanPos;
}

// A number beyond 32 bits saturates at 4294967295 rather than wrapping round
// to a small one; every digit of the run is still passed over.
void ReadNumber(const char* argText, std::size_t size, std::uint32_t& scanPos,
                std::uint32_t& value) {
  if (scanPos >= size || !IsDigit(argText[scanPos])) return;
  constexpr std::uint32_t kLargest = UINT32_MAX;
  value = 0;
  while (scanPos < size && IsDigit(argText[scanPos])) {
    std::uint32_t digit = static_cast<std::uint32_t>(argText[scanPos] - '0');
    if (value > (kLargest - digit) / 10) {
      value = kLargest;
    } else {
      value = value * 10 + digit;
    }
    ++scanPos;
  }
}

void SizeConsoleFromArguments() {
  char argText[kArgTextSize];
  if (!Process::ReadArgumentText(argText, sizeof argText)) argText[0] = '\0';
  std::uint32_t scanPos = 0;
  SkipBlanks(argText, sizeof argText, scanPos);
  std::uint32_t rows = kDefaultRows;
  ReadNumber(argText, sizeof argText, scanPos, rows);
  SkipBlanks(argText, sizeof argText, scanPos);
  std::uint32_t cols = kDefaultCols;
  ReadNumber(argText, sizeof argText, scanPos, cols);
  SetScreenSize(rows, cols);
}

}  // namespace ConsoleScreen
