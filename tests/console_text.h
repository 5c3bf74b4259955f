#pragma once
// The programs' console lines as the tests expect them, byte for byte, and the
// console's own rule for line ends. Header-only and standard-library only, so
// that the fuzz targets and the tests without the harness can use it too; the
// system's texts for result codes are Harness::SystemText.
#include <chrono>
#include <cstddef>
#include <string>

#include "tests/rules.h"

namespace ConsoleText {

// splitlog's first line, and the one once its input pipe is open.
inline const std::string kOpening = "Opening pipe \\PIPE\\KorvelTransLog for input.\r\n";
inline const std::string kOpened = "Pipe successfully opened.\r\n";
// splitlog and viewlog, every Rules::kTriesPerNotice failed attempts to open
// their input pipe.
inline const std::string kWaiting = "Waiting for input pipe to be available\r\n";

// The attempts are a pause apart, so the first notice comes after one pause
// fewer than the tries of a notice and each further one a notice's tries of
// pauses after the one before. A pause never ends early, whatever the load:
// this is the most notices that a program can have written `elapsed` after
// it was started.
inline int NoticesBy(std::chrono::steady_clock::duration elapsed) {
  const std::chrono::milliseconds pause(Rules::kRetryPauseMs);
  const auto first = pause * (Rules::kTriesPerNotice - 1);
  if (elapsed < first) return 0;
  return 1 + static_cast<int>((elapsed - first) / (pause * Rules::kTriesPerNotice));
}

// For messages about those times.
inline long long Milliseconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// How many waiting notices follow one another in `output` from `at`.
inline int NoticesAt(const std::string& output, std::size_t at) {
  int notices = 0;
  for (; output.compare(at, kWaiting.size(), kWaiting) == 0; at += kWaiting.size()) ++notices;
  return notices;
}

// How splitlog and viewlog end: the pipe's end, a break from the keyboard
// (SIGINT, SIGQUIT) or a stop that another program asked for (SIGTERM,
// SIGHUP), then the last line.
inline const std::string kEndOfData = "*** END OF DATA FROM PIPE ***\r\n";
inline const std::string kTerminated = "*** PROGRAM TERMINATED FROM KEYBOARD ***\r\n";
inline const std::string kTerminatedBySignal = "*** PROGRAM TERMINATED BY SIGNAL ***\r\n";
inline const std::string kFinished = "Finished.\r\n";

// viewlog's first line: the pipe it reads.
inline std::string GettingData(const std::string& name) {
  return "Getting data from pipe \\PIPE\\" + name + "\r\n";
}

// The console shows every LF as CR LF, whatever precedes it, so a log line's
// CR LF becomes CR CR LF.
inline std::string OnConsole(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

}  // namespace ConsoleText
