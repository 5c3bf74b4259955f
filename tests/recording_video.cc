/*
 * Answers the console calls from a pretend screen held in file-level variables, and appends one
 * line of text per call to a shared list. Reset sets the size, cursor and behaviour and empties
 * the list, so it comes before the code being tested; Calls gives the list afterwards. A size or
 * cursor position that is set shows up in later reads. The state has no lock, so use it from one
 * thread at a time.
 */
#include "tests/recording_video.h"

#include <cstring>

#include "platform/video.h"

namespace {

std::uint16_t screenRows = 25;
std::uint16_t screenCols = 80;
std::uint16_t cursorAtRow = 0;
std::uint16_t cursorAtCol = 0;
bool cursorKnown = true;
RecordingVideo::Sizing sizing = RecordingVideo::Sizing::kTakes;
std::uint16_t rowsTaken = 0;
std::vector<std::string> calls;

std::string Number(unsigned n) { return std::to_string(n); }

// Every call is meant for the default handle, 0; another one shows.
std::string Handle(HVIO vio) { return vio == 0 ? "" : " vio=" + Number(vio); }

}  // namespace

namespace RecordingVideo {

void Reset(std::uint16_t rows, std::uint16_t cols, std::uint16_t cursorRow, std::uint16_t cursorCol,
           bool cursorReadable, Sizing consoleSizing, std::uint16_t takes) {
  sizing = consoleSizing;
  rowsTaken = takes;
  screenRows = rows;
  screenCols = cols;
  cursorAtRow = cursorRow;
  cursorAtCol = cursorCol;
  cursorKnown = cursorReadable;
  calls.clear();
}

// The reference is to the live list: later calls appear in it, and Reset empties it.
const std::vector<std::string>& Calls() { return calls; }

}  // namespace RecordingVideo

// A mode record with every other field filled, so that a caller that does
// not pass them back as read shows up.
APIRET VioGetMode(VIOMODEINFO* mode, HVIO vio) {
  calls.push_back("GetMode cb=" + Number(mode->cb) + Handle(vio));
  mode->fbType = 1;
  mode->color = 4;
  mode->col = screenCols;
  mode->row = screenRows;
  mode->hres = 720;
  mode->vres = 400;
  mode->fmt_ID = 0;
  mode->attrib = 1;
  mode->buf_addr = 0xB8000;
  mode->buf_length = 4000;
  mode->full_length = 8000;
  mode->partial_length = 4000;
  mode->ext_data_addr = 0;
  return NO_ERROR;
}

APIRET VioSetMode(VIOMODEINFO* mode, HVIO vio) {
  // Row and column are left out because they are what a caller means to change; the values
  // compared are the ones VioGetMode filled in.
  bool passedBack = mode->cb == 34 && mode->fbType == 1 && mode->color == 4 && mode->hres == 720 &&
                    mode->vres == 400 && mode->attrib == 1 && mode->buf_addr == 0xB8000 &&
                    mode->buf_length == 4000 && mode->full_length == 8000 &&
                    mode->partial_length == 4000;
  calls.push_back("SetMode " + Number(mode->row) + "x" + Number(mode->col) +
                  (passedBack ? "" : " (other fields changed)") + Handle(vio));
  // Success is reported though the size stays, so a caller finds out only by reading the mode
  // again.
  if (sizing == RecordingVideo::Sizing::kKeeps) return NO_ERROR;
  // With rowsTaken 50, a request for 43x80 is recorded as 43x80 but leaves the screen at 50x80.
  screenRows = rowsTaken != 0 ? rowsTaken : mode->row;
  screenCols = mode->col;
  return NO_ERROR;
}

APIRET VioGetCurPos(std::uint16_t* row, std::uint16_t* column, HVIO vio) {
  calls.push_back("GetCurPos" + Handle(vio));
  // The failed call is already recorded, and row and column are left unwritten.
  if (!cursorKnown) return ERROR_TIMEOUT;
  *row = cursorAtRow;
  *column = cursorAtCol;
  return NO_ERROR;
}

APIRET VioSetCurPos(std::uint16_t row, std::uint16_t column, HVIO vio) {
  calls.push_back("SetCurPos " + Number(row) + "," + Number(column) + Handle(vio));
  cursorAtRow = row;
  cursorAtCol = column;
  return NO_ERROR;
}

APIRET VioScrollUp(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                   std::uint16_t lines, const std::uint8_t* cell, HVIO vio) {
  calls.push_back("ScrollUp " + Number(top) + "," + Number(left) + " to " + Number(bottom) + "," +
                  Number(right) + " by " + Number(lines) + " cell " + Number(cell[0]) + "/" +
                  Number(cell[1]) + Handle(vio));
  return NO_ERROR;
}
