// ConsoleScreen against a recording console: which video calls SetScreenSize
// makes for a request, how the scanner reads numbers from the argument text,
// and what splitlog's command line asks of the console.
#include "support/console_screen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/word_ops.h"
#include "tests/recording_video.h"

namespace {

using Calls = std::vector<std::string>;

// Each case loads the recorder with one console state, makes one request and compares the whole
// list of calls in order, so a call too many fails just as a missing one does.
TEST(ConsoleScreen, SetScreenSizeAsksTheConsoleForWhatDiffers) {
  struct Console {
    std::uint16_t rows, cols, cursorRow, cursorCol;
    bool cursorReadable;
    // This field and the next have defaults, so a case that gives five values gets a console that
    // takes exactly the size asked for.
    RecordingVideo::Sizing sizing = RecordingVideo::Sizing::kTakes;
    std::uint16_t takes = 0;  // rows it takes instead of those asked for
  };
  struct Request {
    // Wider than the console's 16-bit counts on purpose: 65536 cut to 16 bits would be 0, and the
    // cases need the full value to arrive and be refused.
    std::uint32_t rows, cols;
  };
  struct Case {
    const char* name;
    Console console;
    Request request;
    Calls calls;
  };
  const Calls kRead = {"GetCurPos", "GetMode cb=34"};
  // The size is read a second time after it is set, because the console may not have obeyed. The
  // cursor step goes by this answer: 25 rows asked for but 40 taken puts the last row at 39.
  const std::string kReadAgain = "GetMode cb=34";
  const auto kKeeps = RecordingVideo::Sizing::kKeeps;
  const auto kTakes = RecordingVideo::Sizing::kTakes;
  // Appends to a copy of kRead, so the two opening reads stay the same for the other cases.
  auto readThen = [&](Calls more) {
    Calls calls = kRead;
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  const std::string kScroll = "ScrollUp 1,0 to 24,79 by 1 cell 32/7";
  // Rows count from 0, so a 25-row screen ends at row 24: a cursor on row 24 stays without a
  // scroll, one on row 25 needs it. The console that stays at 45 rows with its cursor on row 44
  // gets neither, though 44 lies beyond the 25 asked for.
  const Case cases[] = {
      {"the size already right: no mode set, no cursor move",
       {25, 80, 10, 7, true},
       {25, 80},
       kRead},
      {"50 to 25 rows, cursor on row 40: rows 1 to 24 scroll, cursor to row 24",
       {50, 80, 40, 7, true},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, kScroll, "SetCurPos 24,7"})},
      {"50 to 25 rows, cursor on row 10: no scroll, cursor set again",
       {50, 80, 10, 7, true},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, "SetCurPos 10,7"})},
      {"cursor on the first row past the new screen scrolls",
       {50, 80, 25, 0, true},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, kScroll, "SetCurPos 24,0"})},
      {"cursor on the new last row does not",
       {50, 80, 24, 0, true},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, "SetCurPos 24,0"})},
      {"columns only: the cursor keeps its row and its column",
       {25, 80, 10, 70, true},
       {25, 132},
       readThen({"SetMode 25x132", kReadAgain, "SetCurPos 10,70"})},
      {"fewer columns: the column is restored even past the new width",
       {25, 132, 10, 100, true},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, "SetCurPos 10,100"})},
      {"a cursor that cannot be read: the size is set, the cursor left alone",
       {50, 80, 40, 7, false},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain})},
      {"a console that keeps its size: no scroll, no cursor move",
       {45, 80, 44, 0, true, kKeeps},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain})},
      {"a console that keeps its size with the cursor on it: no cursor move either",
       {45, 80, 10, 7, true, kKeeps},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain})},
      {"a console that takes 40 rows of the 25 asked for: the cursor step works on 40",
       {50, 80, 44, 3, true, kTakes, 40},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, "ScrollUp 1,0 to 39,79 by 1 cell 32/7",
                 "SetCurPos 39,3"})},
      {"a console that takes 30 rows, the cursor on it: set again, no scroll",
       {50, 80, 20, 3, true, kTakes, 30},
       {25, 80},
       readThen({"SetMode 25x80", kReadAgain, "SetCurPos 20,3"})},
      {"0 rows: the console is left as it is", {25, 80, 10, 7, true}, {0, 80}, {}},
      {"0 columns", {25, 80, 10, 7, true}, {25, 0}, {}},
      {"more rows than a mode holds", {25, 80, 10, 7, true}, {65536, 80}, {}},
      {"more columns than a mode holds", {25, 80, 10, 7, true}, {25, 4294967295u}, {}},
      {"the largest count a mode holds",
       {25, 80, 10, 7, true},
       {65535, 80},
       readThen({"SetMode 65535x80", kReadAgain, "SetCurPos 10,7"})},
  };
  WordOps::Initialize();
  for (const Case& c : cases) {
    // Must come before each request: the expected lists hold the calls of one case alone.
    RecordingVideo::Reset(c.console.rows, c.console.cols, c.console.cursorRow, c.console.cursorCol,
                          c.console.cursorReadable, c.console.sizing, c.console.takes);
    ConsoleScreen::SetScreenSize(c.request.rows, c.request.cols);
    EXPECT_EQ(RecordingVideo::Calls(), c.calls) << c.name;
  }
}

// SkipBlanks and ReadNumber advance the same scanPos, and ReadNumber leaves both value and
// position alone when it finds no digit, so a default put in beforehand survives.
TEST(ConsoleScreen, ScannerReadsBlanksAndNumbers) {
  struct Case {
    const char* name;
    std::string text;  // exactly the caller's buffer: no NUL unless written
    // Differs from the number expected wherever the text has one, so a value that was never
    // written shows.
    std::uint32_t startValue;
    std::uint32_t afterBlanks;  // scanPos after SkipBlanks from 0
    std::uint32_t value;        // after ReadNumber from there
    std::uint32_t afterNumber;
  };
  // Appended as a string of its own, since a NUL inside a literal would end its conversion to
  // std::string.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"a number after blanks", "  50 132" + nul, 25, 2, 50, 4},
      {"no number: value and position unchanged", "  abc" + nul, 25, 2, 25, 2},
      {"a tab is no blank", "\t50" + nul, 25, 0, 25, 0},
      {"an empty text", nul, 80, 0, 80, 0},
      {"leading zeros", "007" + nul, 1, 0, 7, 3},
      {"the largest 32-bit number", "4294967295" + nul, 1, 0, 4294967295u, 10},
      {"one beyond it saturates", "4294967296" + nul, 1, 0, 4294967295u, 10},
      {"far beyond, and the whole run is passed over", "99999999999999999999 5" + nul, 1, 0,
       4294967295u, 20},
      {"digits that fill the buffer without a NUL", "1234", 1, 0, 1234, 4},
      {"blanks that fill the buffer without a NUL", "    ", 1, 4, 1, 4},
  };
  for (const Case& c : cases) {
    // A heap block of exactly the text's size, so that a read past it shows.
    std::unique_ptr<char[]> buffer(new char[c.text.size()]);
    std::memcpy(buffer.get(), c.text.data(), c.text.size());
    std::uint32_t scanPos = 0;
    ConsoleScreen::SkipBlanks(buffer.get(), c.text.size(), scanPos);
    EXPECT_EQ(scanPos, c.afterBlanks) << c.name;
    std::uint32_t value = c.startValue;
    ConsoleScreen::ReadNumber(buffer.get(), c.text.size(), scanPos, value);
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(scanPos, c.afterNumber) << c.name;
  }
}

// splitlog's start-up step, in a child process of its own for each command
// line, since the argument text is set once per process.
Calls SizeFromCommandLine(const std::vector<std::string>& words) {
  // The child writes its recorded calls to report[1] and the parent reads them from report[0].
  // Failures come back as a one-line list that matches no expected one.
  int report[2];
  if (pipe(report) != 0) return {"pipe failed"};
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::vector<char*> argv{const_cast<char*>("splitlog")};
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer. The pointers borrow from words, which
    // outlives their use here.
    Process::Start(static_cast<int>(argv.size() - 1), argv.data());
    WordOps::Initialize();
    // 30 by 100, so that every size asked for is a change and shows.
    RecordingVideo::Reset(30, 100, 0, 0);
    ConsoleScreen::SizeConsoleFromArguments();
    std::string text;
    for (const std::string& call : RecordingVideo::Calls()) text += call + "\n";
    if (write(report[1], text.data(), text.size()) < 0) _exit(1);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // While the parent holds a write end open, read never reports the end of the pipe, and the loop
  // below would wait out its time limit.
  close(report[1]);
  // A child that never ends is given 20 s, then killed: the test fails, it
  // does not hang.
  std::string text;
  char chunk[256];
  for (;;) {
    pollfd ready{report[0], POLLIN, 0};
    // The limit starts anew with each poll. A closed pipe also wakes it, and the read then returns
    // 0.
    if (poll(&ready, 1, 20000) <= 0) {
      kill(child, SIGKILL);
      break;
    }
    ssize_t n = read(report[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(report[0]);
  int status = 0;
  // Collects the child in every case; one that was killed did not exit normally and is reported as
  // failed.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  Calls calls;
  // Each call ends in a newline: with "GetCurPos\nGetMode cb=34\n" the pieces start at 0 and 10,
  // and the search from 24 finds nothing and stops.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    calls.push_back(text.substr(at, end - at));
  return calls;
}

// A missing or unreadable number leaves its default, 25 rows or 80 columns. Reading doesn't skip
// past a bad word: "wide 132" gives 25x80, not 132 columns.
TEST(ConsoleScreen, SizeConsoleFromArgumentsReadsRowsThenColumns) {
  struct Case {
    std::vector<std::string> words;
    const char* mode;  // the SetMode call expected, or nullptr for none
  };
  // The 200 sevens still exceed 65535 after the cut, so that size is refused like the 0 rows.
  const Case cases[] = {
      {{}, "SetMode 25x80"},
      {{"50", "132"}, "SetMode 50x132"},
      {{"50"}, "SetMode 50x80"},
      {{"wide", "132"}, "SetMode 25x80"},
      {{"50", "wide"}, "SetMode 50x80"},
      {{"50x132"}, "SetMode 50x80"},
      {{"", "50", "", "132"}, "SetMode 50x132"},
      // The argument text is cut at 128 characters with no NUL after it.
      {{std::string(200, '7')}, nullptr},
      {{"0", "132"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string words;
    // Brackets make empty words visible in a failure message, as in [][50][][132].
    for (const std::string& word : c.words) words += "[" + word + "]";
    Calls calls = SizeFromCommandLine(c.words);
    Calls want = {"GetCurPos", "GetMode cb=34"};
    if (c.mode != nullptr) {
      want.push_back(c.mode);
      want.push_back("GetMode cb=34");
      // The child's console starts with its cursor at 0,0, which no size here pushes off the
      // screen.
      want.push_back("SetCurPos 0,0");
    } else {
      // A refused size makes no calls at all, not even the two reads.
      want.clear();
    }
    EXPECT_EQ(calls, want) << words;
  }
}

}  // namespace
