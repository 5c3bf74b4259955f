// viewlog in real terminals. A pseudo-terminal driven by the test shows the
// exact bytes viewlog sends the terminal (title stack, title, size request)
// and takes a typed Ctrl+C; tmux shows what a user sees: the pane's title
// while viewlog runs and after, and the pipe's text on the screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPushTitle = "\x1b[22;0t";
const std::string kPopTitle = "\x1b[23;0t";
const std::string kTitleStart = "\x1b]2;";
const std::string kResizeStart = "\x1b[8;";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text of the first title sequence, or "" when there is none.
std::string FirstTitle(const std::string& bytes) {
  std::size_t start = bytes.find(kTitleStart);
  if (start == std::string::npos) return "";
  start += kTitleStart.size();
  std::size_t end = bytes.find('\a', start);
  return end == std::string::npos ? "" : bytes.substr(start, end - start);
}

TEST(ViewlogTerminal, TitleAndSize) {
  struct Case {
    std::vector<std::string> args;
    unsigned short rows, cols;  // the terminal's own size
    std::string title;
    std::string resize;  // "" when no other size is asked for
  };
  const Case cases[] = {
      {{}, 25, 80, "Reading from \\PIPE\\KorvelSMTPLog", ""},
      {{"KorvelPOPLog", "30", "100"},
       25,
       80,
       "Reading from \\PIPE\\KorvelPOPLog",
       "\x1b[8;30;100t"},
      {{"KorvelPOPLog", "25"}, 25, 132, "Reading from \\PIPE\\KorvelPOPLog", "\x1b[8;25;80t"},
      // A name's control characters never reach the terminal inside the title.
      {{"Evil\x1b]2;owned\a\r\n"}, 25, 80, "Reading from \\PIPE\\Evil]2;owned", ""},
      {{"Pr\xc3\xbc"
        "f\xc2\x9b"
        "1m\x7f\x9b"},
       25,
       80,
       "Reading from \\PIPE\\Pr\xc3\xbc"
       "f1m",
       ""},
      // Only well-formed UTF-8 is kept: an overlong BEL (E0 80 87) or ESC
      // (C0 9B), an overlong DEL (C1 BF), a surrogate, a code point beyond
      // U+10FFFF, a character cut short and a stray byte are dropped.
      {{"a\xe0\x80\x87"
        "b\xc0\x9b"
        "c\xc1\xbf"
        "d\xed\xa0\x80"
        "e\xf4\x90\x80\x80"
        "f\xe2\x80"
        "g\xa9"
        "h"},
       25,
       80,
       "Reading from \\PIPE\\abcdefgh",
       ""},
      {{"\xe2\x80\x9cq\xe2\x80\x9d\xed\x9f\xbf\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
       25,
       80,
       "Reading from \\PIPE\\\xe2\x80\x9cq\xe2\x80\x9d"
       "\xed\x9f\xbf\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Harness::PipeDir dir;
    Harness::Terminal terminal;
    ASSERT_TRUE(terminal.Open(c.rows, c.cols));
    ASSERT_TRUE(terminal.Start("viewlog", c.args, dir, {"TERM=xterm"}));
    ASSERT_TRUE(terminal.WaitFor("Getting data from pipe "));
    terminal.Type("\x03");  // Ctrl+C while it waits for the pipe
    EXPECT_EQ(terminal.WaitExit(), 0);
    const std::string& bytes = terminal.bytes;

    // The earlier title is saved before viewlog's is set and put back at
    // the very end, after the last line.
    EXPECT_EQ(Count(bytes, kPushTitle), 1u) << bytes;
    EXPECT_EQ(Count(bytes, kPopTitle), 1u) << bytes;
    std::size_t push = bytes.find(kPushTitle);
    std::size_t title = bytes.find(kTitleStart);
    std::size_t finished = bytes.find("Finished.");
    EXPECT_LT(push, title);
    EXPECT_LT(title, bytes.find("Getting data from pipe "));
    EXPECT_LT(finished, bytes.rfind(kPopTitle));
    EXPECT_EQ(FirstTitle(bytes), c.title);

    if (c.resize.empty()) {
      EXPECT_EQ(bytes.find(kResizeStart), std::string::npos) << bytes;
    } else {
      EXPECT_EQ(Count(bytes, c.resize), 1u) << bytes;
    }
  }
}

// Whether `bytes` hold a sequence that moves the cursor or scrolls: a cursor
// position, a scroll region, a scroll, or the cursor saved and restored.
bool MovesOrScrolls(const std::string& bytes) {
  for (std::size_t at = bytes.find('\x1b'); at != std::string::npos;
       at = bytes.find('\x1b', at + 1)) {
    if (at + 1 < bytes.size() && (bytes[at + 1] == '7' || bytes[at + 1] == '8')) return true;
    if (at + 1 >= bytes.size() || bytes[at + 1] != '[') continue;
    std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end != std::string::npos && std::string("HrS").find(bytes[end]) != std::string::npos)
      return true;
  }
  return false;
}

// The default size, 25 by 80, asked of a terminal of 45 rows with the cursor
// on its last row, as after `seq 1 60`: one that keeps its size gets no
// scroll and no cursor move, which would overwrite rows it shows; one that
// takes the size has the rows below the cursor's scrolled up and the cursor
// put on its new last row.
TEST(ViewlogTerminal, TheCursorStepWorksOnTheSizeTheTerminalTook) {
  struct Case {
    const char* name;
    bool resizes;
    std::string steps;  // what follows the request, before the title
  };
  const Case cases[] = {
      {"a terminal that keeps its size", false, "\x1b[6n"},
      {"a terminal that takes it", true,
       "\x1b[6n\x1b"
       "7\x1b[2;25r\x1b[1S\x1b[r\x1b"
       "8\x1b[25;1H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::PipeDir dir;
    Harness::Terminal terminal;
    terminal.answer = "\x1b[45;1R";
    terminal.resizes = c.resizes;
    ASSERT_TRUE(terminal.Open(45, 80));
    ASSERT_TRUE(terminal.Start("viewlog", {}, dir, {"TERM=xterm"}));
    ASSERT_TRUE(terminal.WaitFor("Getting data from pipe "));
    terminal.Type("\x03");
    EXPECT_EQ(terminal.WaitExit(), 0);
    const std::string& bytes = terminal.bytes;
    std::size_t request = bytes.find("\x1b[8;25;80t");
    ASSERT_NE(request, std::string::npos) << testing::PrintToString(bytes);
    std::size_t after = request + std::string("\x1b[8;25;80t").size();
    EXPECT_EQ(bytes.substr(after, bytes.find(kTitleStart) - after), c.steps)
        << testing::PrintToString(bytes);
    if (!c.resizes) {
      EXPECT_FALSE(MovesOrScrolls(bytes)) << testing::PrintToString(bytes);
    }
  }
}

// A break while viewlog waits for a late answer to the position query (the
// answer 0.2 s after the query, the break at 0.1 s): the closing time is
// spent only while a write waits, so a terminal that takes every byte shows
// every closing line, and the earlier title is put back after them.
TEST(ViewlogTerminal, ABreakDuringALateAnswerCostsNoClosingLine) {
  Harness::PipeDir dir;
  Harness::Terminal terminal;
  terminal.answerDelayMs = 200;
  ASSERT_TRUE(terminal.Open(25, 80));
  ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
  ASSERT_TRUE(terminal.Start("viewlog", {}, dir, {"TERM=xterm"}));
  ASSERT_TRUE(terminal.WaitFor("\x1b[6n"));
  auto breakAt = terminal.asked.front() + std::chrono::milliseconds(100);
  while (Clock::now() < breakAt) terminal.Pump(5);
  ASSERT_EQ(terminal.answered, 0u) << "answered before the break";
  terminal.Kill(SIGINT);
  EXPECT_EQ(terminal.WaitExit(), 0);
  EXPECT_EQ(terminal.bytes,
            kPushTitle + "\x1b[6n" + kTitleStart + "Reading from \\PIPE\\KorvelSMTPLog\a" +
                ConsoleText::GettingData("KorvelSMTPLog") +
                Harness::SystemText(ERROR_PATH_NOT_FOUND) + "Failed to open input pipe\r\n" +
                ConsoleText::kFinished + kPopTitle);
}

// A terminal that declares itself dumb gets no escape sequence at all.
TEST(ViewlogTerminal, DumbTerminalGetsPlainText) {
  Harness::PipeDir dir;
  Harness::Terminal terminal;
  ASSERT_TRUE(terminal.Open(25, 80));
  ASSERT_TRUE(terminal.Start("viewlog", {"KorvelPOPLog", "30", "100"}, dir, {"TERM=dumb"}));
  ASSERT_TRUE(terminal.WaitFor("Getting data from pipe \\PIPE\\KorvelPOPLog"));
  terminal.Type("\x03");
  EXPECT_EQ(terminal.WaitExit(), 0);
  EXPECT_NE(terminal.bytes.find("Finished."), std::string::npos) << terminal.bytes;
  EXPECT_EQ(terminal.bytes.find('\x1b'), std::string::npos) << terminal.bytes;
}

// A tmux server of the test's own, on a private socket, killed at the end.
struct Tmux {
  static inline const Harness::SpawnOptions kQuiet = [] {
    Harness::SpawnOptions options;
    options.captureErrors = true;  // "no server running" and the like
    return options;
  }();

  explicit Tmux(const Harness::PipeDir& dir) : dir(dir), socket(dir.File("tmux")) {}
  ~Tmux() { Run({"kill-server"}); }

  std::string Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-S", socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    Harness::Child tmux = Harness::Spawn("tmux", all, dir, kQuiet);
    Harness::WaitExit(tmux);
    return tmux.output;
  }

  // A window running `command` in the shell; viewlog's pipes are in `dir`.
  // The first one makes the session, of `rows` by 80.
  void Open(const std::string& window, const std::string& command, int rows = 25) {
    bool first = !started;
    started = true;
    if (first) {
      Run({"new-session", "-d", "-s", "test", "-n", window, "-x", "80", "-y", std::to_string(rows),
           "-e", "KORVEL_PIPE_DIR=" + dir.path, command});
    } else {
      Run({"new-window", "-d", "-t", "test", "-n", window, "-e", "KORVEL_PIPE_DIR=" + dir.path,
           command});
    }
  }

  std::string Title(const std::string& window) {
    std::string title = Run({"display-message", "-p", "-t", "test:" + window, "#{pane_title}"});
    if (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
  }

  bool WaitForTitle(const std::string& window, const std::string& title) {
    return WaitUntil([&] { return Title(window) == title; });
  }

  bool WaitForScreen(const std::string& window, const std::string& text) {
    return WaitUntil([&] {
      return Run({"capture-pane", "-p", "-t", "test:" + window}).find(text) != std::string::npos;
    });
  }

  template <typename Condition>
  bool WaitUntil(Condition condition) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(int(Harness::kLimit));
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  const Harness::PipeDir& dir;
  std::string socket;
  bool started = false;
};

// The command for a tmux window: set an earlier title, run viewlog, and keep
// the window open afterwards so that its title can still be read.
std::string InWindow(const std::string& arguments) {
  return "printf '\\033]2;Before\\007'; '" + Harness::FindProgram("viewlog") + "' " + arguments +
         "; sleep 600";
}

TEST(ViewlogTmux, TitleWhileRunningAndTheEarlierOneAfter) {
  ASSERT_FALSE(Harness::FindProgram("tmux").empty()) << "tmux is not installed";
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), 0u);
  Tmux tmux(dir);
  tmux.Open("view", InWindow(""));
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_TRUE(tmux.WaitForTitle("view", "Reading from \\PIPE\\KorvelSMTPLog"))
      << tmux.Title("view");

  ASSERT_EQ(server.Write("20240501 10:00:00.01 S 250 hello from the pipe\r\n"), 0u);
  EXPECT_TRUE(tmux.WaitForScreen("view", "20240501 10:00:00.01 S 250 hello from the pipe"));
  server.Close();
  EXPECT_TRUE(tmux.WaitForScreen("view", "Finished."));
  EXPECT_TRUE(tmux.WaitForTitle("view", "Before")) << tmux.Title("view");
}

TEST(ViewlogTmux, TwoViewersShowTheirOwnPipes) {
  ASSERT_FALSE(Harness::FindProgram("tmux").empty()) << "tmux is not installed";
  Harness::PipeDir dir;
  Tmux tmux(dir);
  tmux.Open("smtp", InWindow("KorvelSMTPLog"));
  tmux.Open("pop", InWindow("KorvelPOPLog"));
  EXPECT_TRUE(tmux.WaitForTitle("smtp", "Reading from \\PIPE\\KorvelSMTPLog"))
      << tmux.Title("smtp");
  EXPECT_TRUE(tmux.WaitForTitle("pop", "Reading from \\PIPE\\KorvelPOPLog")) << tmux.Title("pop");
  // Both keep their titles while both run.
  EXPECT_EQ(tmux.Title("smtp"), "Reading from \\PIPE\\KorvelSMTPLog");
}

// tmux keeps its pane's size whatever a program asks for. After 60 lines in
// a pane of 45 rows, viewlog's default request for 25 must leave the pane as
// it is: its first line comes right below the last number, and every number
// above stays.
TEST(ViewlogTmux, APaneThatKeepsItsSizeKeepsItsRows) {
  ASSERT_FALSE(Harness::FindProgram("tmux").empty()) << "tmux is not installed";
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), 0u);
  Tmux tmux(dir);
  tmux.Open("view", "seq 1 60; '" + Harness::FindProgram("viewlog") + "'; sleep 600", 45);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write("20240501 10:00:00.01 S 250 first line\r\n"), 0u);
  ASSERT_TRUE(tmux.WaitForScreen("view", "250 first line"));

  std::string screen = tmux.Run({"capture-pane", "-p", "-t", "test:view"});
  std::vector<std::string> rows;
  for (std::size_t at = 0, end; (end = screen.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(screen.substr(at, end - at));
  // The numbers fill the rows above viewlog's two lines, up to 60, in order.
  std::size_t getting = 0;
  while (getting < rows.size() && rows[getting].rfind("Getting data from pipe ", 0) != 0) ++getting;
  ASSERT_LT(getting + 1, rows.size()) << screen;
  ASSERT_GE(getting, 40u) << screen;
  EXPECT_EQ(rows[getting], "Getting data from pipe \\PIPE\\KorvelSMTPLog") << screen;
  EXPECT_EQ(rows[getting + 1], "20240501 10:00:00.01 S 250 first line") << screen;
  for (std::size_t i = 0; i < getting; ++i)
    EXPECT_EQ(rows[i], std::to_string(61 - getting + i)) << "row " << i << "\n" << screen;
}

}  // namespace
