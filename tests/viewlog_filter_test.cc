// viewlog --grep and --highlight, on a pseudo-terminal and redirected: which
// lines come through, what is in reverse video, and splitlog's markers
// passing every filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

using ConsoleText::GettingData;
using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::OnConsole;

const std::string kRcpt = "2024-05-01 10:00:00 S RCPT TO:<a@example.test>\r\n";
const std::string kMail = "2024-05-01 10:00:01 S MAIL FROM:<b@example.test>\r\n";
const std::string kLost = "*** 3 LINES LOST HERE ***\r\n";
const std::string kLive = "*** LIVE FROM HERE (RUN 7, LINE 12) ***\r\n";

// Reverse video around `text`, as a terminal gets it.
std::string Rev(const std::string& text) { return "\x1b[7m" + text + "\x1b[27m"; }

// What viewlog with `args` writes between its first line and the end of the
// data, on a terminal or redirected, when the pipe brings `writes` one after
// the other and then closes.
std::string Screen(const std::vector<std::string>& args, const std::vector<std::string>& writes,
                   bool onTerminal, const std::string& what) {
  Harness::PipeDir dir;
  // A terminal that answers no query (the program's own size query then
  // waits its time out), so that only the program's title sequences come
  // besides the text; the answer's echo could land among the text.
  Harness::Terminal terminal;
  Harness::SpawnOptions options;
  options.env = {"TERM=xterm"};
  if (onTerminal) {
    terminal.answer = "";
    EXPECT_TRUE(terminal.Open(25, 80)) << what;
    EXPECT_TRUE(terminal.OpenSlave(Harness::kExactOutput)) << what;
    options.outputFd = terminal.slave;
  }
  Harness::PipeServer server;
  EXPECT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR) << what;
  Harness::Child viewlog = Harness::Spawn("viewlog", args, dir, options);
  terminal.CloseSlave();
  EXPECT_TRUE(server.WaitForClient()) << what;
  for (const std::string& text : writes) EXPECT_EQ(server.Write(text), NO_ERROR) << what;
  server.Close();
  EXPECT_EQ(Harness::WaitExit(viewlog), 0) << what;
  std::string all = viewlog.output;
  if (onTerminal) {
    EXPECT_TRUE(terminal.WaitFor(kFinished)) << what;
    all = terminal.bytes;
  }
  std::string first = GettingData("KorvelSMTPLog");
  std::size_t begin = all.find(first);
  std::size_t end = all.rfind(kEndOfData + kFinished);
  if (begin == std::string::npos || end == std::string::npos || end < begin + first.size()) {
    ADD_FAILURE() << what << ": " << testing::PrintToString(all);
    return "";
  }
  begin += first.size();
  return all.substr(begin, end - begin);
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> writes;
  std::string terminal;    // the screen's text, line ends as the pipe gave them
  std::string redirected;  // likewise, redirected
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string what = testing::PrintToString(c.args) + " " + testing::PrintToString(c.writes);
    EXPECT_EQ(Screen(c.args, c.writes, true, what + " on a terminal"), OnConsole(c.terminal))
        << what;
    EXPECT_EQ(Screen(c.args, c.writes, false, what + " redirected"), OnConsole(c.redirected))
        << what;
  }
}

const std::string kLongLine = "2024-05-01 10:00:02 S RCPT " + std::string(1500, 'y') + "\r\n";

TEST(ViewlogFilter, ShowsTheLinesThatMatch) {
  const std::string longLate = "2024-05-01 10:00:03 S " + std::string(1500, 'y') + " RCPT\r\n";
  Check({
      // The markers pass whatever the expression, and the loss marker stands
      // out in reverse video where matches do.
      {{"--grep", "RCPT"},
       {kRcpt + kMail + kLost, kLive + "2024-05-01 10:00:02 S RCPT x"},
       kRcpt + kLost + kLive + "2024-05-01 10:00:02 S RCPT x",
       kRcpt + kLost + kLive + "2024-05-01 10:00:02 S RCPT x"},
      {{"--grep", "no such text"}, {kRcpt + kLost + kMail + kLive}, kLost + kLive, kLost + kLive},
      // Nearly a marker is no marker.
      {{"--grep", "RCPT"},
       {"*** 3 LINES LOST\r\n", "2024-05-01 10:00:00 S *** x ***\r\n", "*** ***\r\n"},
       "",
       ""},
      // A line arriving in pieces is judged whole.
      {{"--grep", "RCPT"},
       {"2024-05-01 10:00:00 S RC", "PT x\r\n2024-05-01 10:00:01 S MA", "IL\r\n"},
       "2024-05-01 10:00:00 S RCPT x\r\n",
       "2024-05-01 10:00:00 S RCPT x\r\n"},
      // The line is matched without its line end, from its start.
      {{"--grep", "b@example\\.test>$"}, {kRcpt + kMail}, kMail, kMail},
      {{"--grep", "^2024-05-01 10:00:00"}, {kRcpt + kMail}, kRcpt, kRcpt},
      {{"--grep", "^S"}, {kRcpt + kMail}, "", ""},
      {{"--grep", "RCPT|MAIL"}, {kRcpt + kMail}, kRcpt + kMail, kRcpt + kMail},
      // A line longer than the filter holds is judged on its start.
      {{"--grep", "RCPT"}, {kLongLine, longLate, kRcpt}, kLongLine + kRcpt, kLongLine + kRcpt},
  });
}

TEST(ViewlogFilter, HighlightsTheMatchesOnATerminal) {
  Check({
      {{"--highlight", "RCPT"},
       {kRcpt + kMail + kLost + kLive},
       "2024-05-01 10:00:00 S " + Rev("RCPT") + " TO:<a@example.test>\r\n" + kMail +
           Rev("*** 3 LINES LOST HERE ***") + "\r\n" +
           Rev("*** LIVE FROM HERE (RUN 7, LINE 12) ***") + "\r\n",
       kRcpt + kMail + kLost + kLive},
      // Every match, and an empty one passes over a character.
      {{"--highlight", "x*"},
       {"ab xx cxd\r\n"},
       "ab " + Rev("xx") + " c" + Rev("x") + "d\r\n",
       "ab xx cxd\r\n"},
      {{"--highlight", "^a"}, {"aaa\r\n"}, Rev("a") + "aa\r\n", "aaa\r\n"},
      {{"--highlight", "e"},
       {"2024-05-01 10:00:00 S a@example.test"},
       "2024-05-01 10:00:00 S a@" + Rev("e") + "xampl" + Rev("e") + ".t" + Rev("e") + "st",
       "2024-05-01 10:00:00 S a@example.test"},
      {{"--grep", "RCPT", "--highlight", "T[OA]"},
       {kMail + kRcpt},
       "2024-05-01 10:00:00 S RCPT " + Rev("TO") + ":<a@example.test>\r\n",
       kRcpt},
      // A remote client's controls are shown visibly on a terminal whatever
      // passes or is highlighted, and kept redirected, as without a filter.
      {{"--grep", "RCPT"},
       {"2024-05-01 10:00:00 S RCPT \x1b]0;PWNED\x07\r\n" + kMail},
       "2024-05-01 10:00:00 S RCPT ^[]0;PWNED^G\r\n",
       "2024-05-01 10:00:00 S RCPT \x1b]0;PWNED\x07\r\n"},
      {{"--highlight", "0;PWNED."},
       {"2024-05-01 10:00:00 S RCPT \x1b]0;PWNED\x07\r\n"},
       "2024-05-01 10:00:00 S RCPT ^[]" + Rev("0;PWNED^G") + "\r\n",
       "2024-05-01 10:00:00 S RCPT \x1b]0;PWNED\x07\r\n"},
      // Only the start of a long line is highlighted.
      {{"--highlight", "y+"},
       {kLongLine},
       "2024-05-01 10:00:02 S RCPT " + Rev(std::string(997, 'y')) + std::string(503, 'y') + "\r\n",
       kLongLine},
  });
}

// Each line that passes is on the console before the next comes.
TEST(ViewlogFilter, ShowsEachLineAsItComes) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::Child viewlog = Harness::Spawn("viewlog", {"--grep", "RCPT"}, dir);
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(server.Write(kRcpt), NO_ERROR);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, GettingData("KorvelSMTPLog") + OnConsole(kRcpt)));
  ASSERT_EQ(server.Write(kMail + kLost), NO_ERROR);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, OnConsole(kLost)));
  server.Close();
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_EQ(viewlog.output,
            GettingData("KorvelSMTPLog") + OnConsole(kRcpt + kLost) + kEndOfData + kFinished);
}

// An expression that cannot be read is a command line that cannot be read.
TEST(ViewlogFilter, RefusesABadExpression) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
  };
  const Case cases[] = {
      {{"--grep", "a("}, "viewlog: --grep: 'a(': "},
      {{"--highlight", "[z-a]"}, "viewlog: --highlight: '[z-a]': "},
      {{"--grep"}, "viewlog: --grep wants an extended regular expression\n"},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::SpawnOptions options;
    options.captureErrors = true;
    Harness::Child viewlog = Harness::Spawn("viewlog", c.args, dir, options);
    EXPECT_EQ(Harness::WaitExit(viewlog), 2) << c.args[0];
    EXPECT_EQ(viewlog.output, "") << c.args[0];
    EXPECT_EQ(viewlog.errors.substr(0, c.error.size()), c.error) << viewlog.errors;
    EXPECT_NE(viewlog.errors.find("\nUsage: viewlog "), std::string::npos) << viewlog.errors;
  }
}

}  // namespace
