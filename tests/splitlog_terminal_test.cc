// splitlog on a terminal: a pseudo-terminal of its own, as a shell gives it,
// with this test as the terminal. The console is sized from the command line
// with the terminal's own sequences, the cursor is asked for and kept on the
// screen, and a terminal that does not answer leaves the cursor alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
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

const std::string kQuery = "\x1b[6n";

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Takes in what is shown until `milliseconds` after the first position
// query was seen.
void PumpIntoTheQuery(Harness::Terminal& terminal, int milliseconds) {
  auto until = terminal.asked.front() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) terminal.Pump(5);
}

// A terminal that answers the position query late (0.2 s), and a break
// while the program waits for the answer (0.1 s): the program ends as a
// break there means (splitlog's handler is not yet installed: the error
// stop; viewlog's is), and leaves the terminal in the mode it found it in.
TEST(SplitlogTerminal, ABreakDuringTheCursorQueryLeavesTheTerminalsMode) {
  struct Case {
    std::string program;
    int signal;
    int status;
  };
  const Case cases[] = {
      {"splitlog", SIGINT, 9}, {"splitlog", SIGQUIT, 9}, {"splitlog", SIGTERM, 9},
      {"splitlog", SIGHUP, 9}, {"viewlog", SIGINT, 0},
  };
  for (const Case& c : cases) {
    const std::string what = c.program + ", " + strsignal(c.signal);
    SCOPED_TRACE(what);
    Harness::PipeDir dir;
    Harness::Terminal terminal;
    terminal.answerDelayMs = 200;
    ASSERT_TRUE(terminal.Open(25, 80));
    ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
    termios before{};
    ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
    ASSERT_TRUE(terminal.Start(c.program, {}, dir, {"TERM=xterm"}));
    ASSERT_TRUE(terminal.WaitFor(kQuery));
    PumpIntoTheQuery(terminal, 100);
    ASSERT_EQ(terminal.answered, 0u) << "answered before the break";
    terminal.Kill(c.signal);
    EXPECT_EQ(terminal.WaitExit(), c.status) << terminal.bytes;
    if (c.status == 9) {
      EXPECT_NE(terminal.bytes.find("Program stopped: error 21 (user break)\r\n"),
                std::string::npos)
          << testing::PrintToString(terminal.bytes);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_TRUE(SameMode(before, after))
        << std::hex << "lflag " << before.c_lflag << " before, " << after.c_lflag << " after";
  }
}

// A status request while splitlog waits for the terminal's answer is
// answered, and splitlog goes on.
TEST(SplitlogTerminal, AStatusRequestDuringTheCursorQueryIsAnswered) {
  Harness::PipeDir dir;
  Harness::Terminal terminal;
  terminal.answerDelayMs = 200;
  ASSERT_TRUE(terminal.Open(25, 80));
  ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
  ASSERT_TRUE(terminal.Start("splitlog", {}, dir, {"TERM=xterm"}));
  ASSERT_TRUE(terminal.WaitFor(kQuery));
  terminal.Kill(SIGUSR1);
  using SplitlogReaders::PipeCounts;
  EXPECT_TRUE(terminal.WaitFor(
      SplitlogReaders::DropLine(PipeCounts("SMTP", 0, 0, 0, 0), PipeCounts("POP", 0, 0, 0, 0))))
      << testing::PrintToString(terminal.bytes);
  ASSERT_TRUE(terminal.WaitFor(kOpening)) << testing::PrintToString(terminal.bytes);
  EXPECT_EQ(Stop(terminal), 0);
}

}  // namespace
