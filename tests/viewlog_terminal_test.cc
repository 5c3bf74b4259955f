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
  void Open(const std::string& window, const std::string& command) {
    bool first = !started;
    started = true;
    if (first) {
      Run({"new-session", "-d", "-s", "test", "-n", window, "-x", "80", "-y", "25", "-e",
           "KORVEL_PIPE_DIR=" + dir.path, command});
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

}  // namespace
