#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/internal.h"
#include "platform/video.h"

// The console is standard output's terminal: TIOCGWINSZ and the xterm window
// operation for its size, the position report and ANSI sequences for the
// cursor and scrolling.

namespace {

// A terminal that does not answer the position report within this cannot.
constexpr int kReportTimeLimitMs = 500;
// A terminal that resizes through its window system (xterm asks the window
// manager) may take this long after reading the request.
constexpr int kResizeTimeLimitMs = 150;

// Room for the longest sequence written here, with five-digit numbers.
constexpr std::size_t kSequenceSize = 32;

// Room for an answer such as ESC [ 65535 ; 65535 R.
constexpr std::size_t kAnswerSize = 16;

APIRET WriteSequence(const char* sequence, int length) {
  if (length <= 0 || static_cast<std::size_t>(length) >= kSequenceSize)
    return ERROR_INVALID_PARAMETER;
  if (!Console::WriteUnfiltered(sequence, static_cast<std::size_t>(length)))
    return ResultFromErrno(errno);
  return NO_ERROR;
}

// Reads the answer to the position report up to its final "R", within the
// time limit. Bytes before the ESC (keys the user typed) are passed over.
bool ReadReport(int terminal, char* answer, std::size_t size) {
  timespec deadline = MonotonicDeadline(kReportTimeLimitMs);
  std::size_t used = 0;
  for (;;) {
    int left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    pollfd ready{terminal, POLLIN, 0};
    int n = poll(&ready, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c;
    ssize_t got = read(terminal, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    if (used == 0 && c != '\x1b') continue;
    answer[used++] = c;
    if (c == 'R') {
      answer[used] = '\0';
      return true;
    }
    if (used + 1 >= size) return false;
  }
}

// ESC [ row ; column R, both counted from 1.
bool ParseReport(const char* answer, unsigned& row, unsigned& column) {
  char end = '\0';
  if (std::sscanf(answer, "\x1b[%u;%u%c", &row, &column, &end) != 3 || end != 'R') return false;
  return row >= 1 && column >= 1 && row <= 65536 && column <= 65536;
}

// A terminal that is not the controlling one has no foreground to be
// outside of.
bool InBackground(int terminal) {
  pid_t foreground = tcgetpgrp(terminal);
  return foreground != -1 && foreground != getpgrp();
}

// The terminal whose mode the cursor query changed, and its mode before; -1
// while none is to be put back. The program may end mid-query, so its end
// puts the mode back too.
std::atomic<int> quietTerminal{-1};
termios foundMode{};
bool putBackAtEnd = false;

// Async-signal-safe: it runs after the error stop too.
void PutBackMode() {
  int terminal = quietTerminal.exchange(-1);
  if (terminal >= 0) tcsetattr(terminal, TCSANOW, &foundMode);
}

// The answer arrives on the terminal's input, so echo and line editing are
// off for the moment of the question. Not asked in the background, where
// changing the mode would stop the process.
bool QueryCursor(unsigned& row, unsigned& column) {
  const char* name = ttyname(STDOUT_FILENO);
  if (name == nullptr) return false;
  int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  bool found = false;
  if (!InBackground(terminal) && tcgetattr(terminal, &foundMode) == 0) {
    if (!putBackAtEnd) {
      Process::AddPlatformCleanup(PutBackMode);
      putBackAtEnd = true;
    }
    termios quiet = foundMode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    quietTerminal.store(terminal);
    if (tcsetattr(terminal, TCSANOW, &quiet) == 0) {
      char answer[kAnswerSize];
      found = Console::WriteBytes(terminal, "\x1b[6n", 4) &&
              ReadReport(terminal, answer, sizeof answer) && ParseReport(answer, row, column);
    }
    PutBackMode();
  }
  close(terminal);
  return found;
}

// Whether the terminal has answered every position report so far: one that
// let a report go unanswered is not asked again only to wait once more.
bool answersReports = true;

bool SizeIs(unsigned rows, unsigned cols) {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row == rows && size.ws_col == cols;
}

// Waits until the terminal has dealt with a request for `rows` by `cols`, so
// that its size then is the one it took. A terminal answers a position
// report only after the request written before it; one that resizes itself
// has done so by then, and one that asks its window system is given a short
// while more. A terminal that keeps its size costs that while.
void AwaitSize(unsigned rows, unsigned cols) {
  unsigned row = 0;
  unsigned column = 0;
  if (answersReports) answersReports = QueryCursor(row, column);
  timespec deadline = MonotonicDeadline(kResizeTimeLimitMs);
  while (!SizeIs(rows, cols)) {
    int left = MillisecondsLeft(deadline);
    if (left <= 0) return;
    poll(nullptr, 0, left < 10 ? left : 10);
  }
}

}  // namespace

// The terminal tells its size only; the other fields of the mode are zero.
APIRET VioGetMode(VIOMODEINFO* mode, HVIO) {
  if (!Console::IsTerminal()) return ResultFromErrno(ENOTTY);
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return ResultFromErrno(errno);
  // A terminal that does not know its size cannot be compared with a request.
  if (size.ws_row == 0 || size.ws_col == 0) return ERROR_INVALID_PARAMETER;
  std::uint16_t length = mode->cb;
  std::memset(mode, 0, sizeof *mode);
  mode->cb = length;
  mode->col = size.ws_col;
  mode->row = size.ws_row;
  return NO_ERROR;
}

// Only the row and column counts are used. Terminals that do not resize
// themselves ignore the request; it returns once the terminal has taken the
// size, or kept its own, so that VioGetMode then tells which.
APIRET VioSetMode(VIOMODEINFO* mode, HVIO) {
  if (!Console::IsTerminal()) return ResultFromErrno(ENOTTY);
  if (mode->row == 0 || mode->col == 0) return ERROR_INVALID_PARAMETER;
  char sequence[kSequenceSize];
  int length = std::snprintf(sequence, sizeof sequence, "\x1b[8;%u;%ut",
                             static_cast<unsigned>(mode->row), static_cast<unsigned>(mode->col));
  APIRET rc = WriteSequence(sequence, length);
  if (rc == NO_ERROR) AwaitSize(mode->row, mode->col);
  return rc;
}

// A terminal that does not answer in time leaves the position unknown: the
// call fails and the caller leaves the cursor alone.
APIRET VioGetCurPos(std::uint16_t* row, std::uint16_t* column, HVIO) {
  if (!Console::IsTerminal()) return ResultFromErrno(ENOTTY);
  unsigned reportedRow = 0;
  unsigned reportedColumn = 0;
  if (!QueryCursor(reportedRow, reportedColumn)) {
    answersReports = false;
    return ERROR_TIMEOUT;
  }
  *row = static_cast<std::uint16_t>(reportedRow - 1);
  *column = static_cast<std::uint16_t>(reportedColumn - 1);
  return NO_ERROR;
}

APIRET VioSetCurPos(std::uint16_t row, std::uint16_t column, HVIO) {
  if (!Console::IsTerminal()) return ResultFromErrno(ENOTTY);
  char sequence[kSequenceSize];
  int length = std::snprintf(sequence, sizeof sequence, "\x1b[%u;%uH", row + 1u, column + 1u);
  return WriteSequence(sequence, length);
}

// A terminal scrolls whole lines only, so the rectangle must start at column
// 0; its right edge is taken to be the screen's. The uncovered lines are
// blank in the terminal's current colours, whatever the cell says. The
// cursor is saved around the scroll region, which moves it.
APIRET VioScrollUp(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t,
                   std::uint16_t lines, const std::uint8_t*, HVIO) {
  if (!Console::IsTerminal()) return ResultFromErrno(ENOTTY);
  if (left != 0 || bottom < top) return ERROR_INVALID_PARAMETER;
  if (lines == 0) return NO_ERROR;
  unsigned height = bottom - top + 1u;
  unsigned count = lines < height ? lines : height;
  char sequence[kSequenceSize];
  int length = std::snprintf(sequence, sizeof sequence,
                             "\x1b"
                             "7\x1b[%u;%ur\x1b[%uS\x1b[r\x1b"
                             "8",
                             top + 1u, bottom + 1u, count);
  return WriteSequence(sequence, length);
}
