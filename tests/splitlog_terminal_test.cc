// splitlog on a terminal: a pseudo-terminal of its own, as a shell gives it,
// with this test as the terminal. The console is sized from the command line
// with the terminal's own sequences, the cursor is asked for and kept on the
// screen, and a terminal that does not answer leaves the cursor alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/thread_sanitizer.h"

namespace {

using ConsoleText::kOpening;

bool LineModeRestored(const Harness::Terminal& terminal) {
  termios mode{};
  return tcgetattr(terminal.slave, &mode) == 0 && (mode.c_lflag & ICANON) != 0 &&
         (mode.c_lflag & ECHO) != 0;
}

// Ends splitlog with a break, taking in what it still shows; under
// ThreadSanitizer the key is pressed again every second until it ends.
int Stop(Harness::Terminal& terminal) {
  terminal.Kill(SIGINT);
  for (int again = 0; kThreadSanitizer && again < 20 && terminal.WaitExit(1) == Harness::kTimedOut;
       ++again)
    terminal.Kill(SIGINT);
  return terminal.WaitExit();
}

TEST(SplitlogTerminal, SizesTheConsoleAndKeepsTheCursorOnIt) {
  // A terminal that takes the size asked for, as xterm does, and one that
  // keeps its own, as tmux does. After the request the terminal is asked
  // for the cursor again, so that its answer shows the request dealt with.
  const bool kResizes = true;
  const bool kKeeps = false;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    struct {
      unsigned short rows, cols;
    } terminal;
    bool resizes;
    std::string answer;  // to the position query; "" for none
    std::string term;
    std::string shown;  // everything before the opening line
  };
  const Case cases[] = {
      {"larger: size set, cursor set again",
       {"50", "132"},
       {24, 80},
       kResizes,
       "\x1b[40;5R",
       "xterm",
       "\x1b[6n\x1b[8;50;132t\x1b[6n\x1b[40;5H"},
      {"fewer rows than the cursor's: rows 2 to 10 scroll up, cursor to the last",
       {"10", "80"},
       {24, 80},
       kResizes,
       "\x1b[20;5R",
       "xterm",
       "\x1b[6n\x1b[8;10;80t\x1b[6n\x1b"
       "7\x1b[2;10r\x1b[1S\x1b[r\x1b"
       "8\x1b[10;5H"},
      {"a terminal that keeps its size: no scroll, no cursor move",
       {"10", "80"},
       {24, 80},
       kKeeps,
       "\x1b[20;5R",
       "xterm",
       "\x1b[6n\x1b[8;10;80t\x1b[6n"},
      {"a larger size kept: the cursor is not moved either",
       {"50", "132"},
       {24, 80},
       kKeeps,
       "\x1b[24;1R",
       "xterm",
       "\x1b[6n\x1b[8;50;132t\x1b[6n"},
      {"the size already right: nothing but the question",
       {},
       {25, 80},
       kResizes,
       "\x1b[3;1R",
       "xterm",
       "\x1b[6n"},
      {"no answer: the size is set, the cursor left alone, no second question",
       {"50", "132"},
       {24, 80},
       kResizes,
       "",
       "xterm",
       "\x1b[6n\x1b[8;50;132t"},
      {"keys typed before the answer are passed over",
       {"50", "132"},
       {24, 80},
       kResizes,
       "ab\x1b[7;3R",
       "xterm",
       "\x1b[6n\x1b[8;50;132t\x1b[6n\x1b[7;3H"},
      {"a dumb terminal: no sequence at all",
       {"50", "132"},
       {24, 80},
       kResizes,
       "\x1b[1;1R",
       "dumb",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    // Output exactly as written, so that the test sees splitlog's bytes; the
    // slave stays open here to read the terminal's modes.
    Harness::Terminal terminal;
    terminal.answer = c.answer;
    terminal.resizes = c.resizes;
    ASSERT_TRUE(terminal.Open(c.terminal.rows, c.terminal.cols));
    ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
    ASSERT_TRUE(terminal.Start("splitlog", c.args, dir, {"TERM=" + c.term}));
    ASSERT_TRUE(terminal.WaitFor(kOpening)) << testing::PrintToString(terminal.bytes);
    EXPECT_EQ(terminal.bytes.substr(0, terminal.bytes.find(kOpening)), c.shown);
    EXPECT_TRUE(LineModeRestored(terminal));
    EXPECT_EQ(Stop(terminal), 0) << terminal.bytes;
  }
}

}  // namespace
