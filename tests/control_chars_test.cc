// Log text that would drive the terminal: HELO names, addresses and commands
// are chosen by remote clients, so on a terminal the console shows their
// control characters visibly instead of obeying them. Redirected output keeps
// every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/control_filter.h"
#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

using ConsoleText::GettingData;
using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::OnConsole;

// The filter over `writes`, one after the other, and what it holds at the end.
std::string Shown(const std::vector<std::string>& writes) {
  ControlFilter::State filter{};
  std::string shown;
  char out[ControlFilter::kShownLimit];
  for (const std::string& text : writes)
    for (char c : text)
      shown.append(out, ControlFilter::Show(filter, static_cast<unsigned char>(c), out));
  shown.append(out, ControlFilter::Finish(filter, out));
  return shown;
}

// Control characters as remote clients may put them into the log, in the
// writes that bring them, and as a terminal is shown them.
struct Payload {
  const char* name;
  std::vector<std::string> writes;
  std::string want;
};
const Payload kPayloads[] = {
    {"plain text", {"HELO mail.example.test"}, "HELO mail.example.test"},
    {"tab and line ends stay", {"a\tb\r\n"}, "a\tb\r\n"},
    {"a title sequence", {"\x1b]0;x\x07"}, "^[]0;x^G"},
    {"a clipboard write", {"\x1b]52;c;aGk=\x1b\\"}, "^[]52;c;aGk=^[\\"},
    {"C0 controls", {"\x01\x08\x0b\x0c\x1a\x1f"}, "^A^H^K^L^Z^_"},
    {"NUL", {std::string(1, '\0')}, "^@"},
    {"DEL", {"\x7f"}, "^?"},
    {"a C1 byte alone",
     {"\x9b"
      "31m"},
     "\\x9B31m"},
    {"every C1 byte's digits", {"\x80\x8f\x90\x9f"}, "\\x80\\x8F\\x90\\x9F"},
    {"a C1 control as a UTF-8 character",
     {"\xc2\x9b"
      "2J"},
     "\\u009B2J"},
    {"the first and last UTF-8 C1", {"\xc2\x80\xc2\x9f"}, "\\u0080\\u009F"},
    {"the character after the C1 range", {"\xc2\xa0"}, "\xc2\xa0"},
    {"two-byte UTF-8",
     {"Pr\xc3\xbc"
      "f"},
     "Pr\xc3\xbc"
     "f"},
    {"four-byte UTF-8 with bytes in the C1 range", {"\xf0\x9f\x98\x80"}, "\xf0\x9f\x98\x80"},
    {"a character split between writes", {"\xf0\x9f", "\x98\x80"}, "\xf0\x9f\x98\x80"},
    {"a C1 character split between writes", {"\xc2", "\x9b"}, "\\u009B"},
    {"a character one byte at a time", {"\xe2", "\x80", "\x9c"}, "\xe2\x80\x9c"},
    {"a character broken off by ASCII", {"\xf0\x9f\x98x"}, "\xf0\\x9F\\x98x"},
    {"a character broken off by ESC", {"\xc2\x1b[0m"}, "\xc2^[[0m"},
    {"a character broken off by a line end in the next write",
     {"\xe2\x80", "\r\n"},
     "\xe2\\x80\r\n"},
    {"a character never finished", {"\xe2\x80"}, "\xe2\\x80"},
    {"an overlong form", {"\xc0\x9b"}, "\xc0\\x9B"},
    {"an overlong three-byte form", {"\xe0\x80\x80"}, "\xe0\\x80\\x80"},
    {"a surrogate", {"\xed\xa0\x80"}, "\xed\xa0\\x80"},
    {"beyond U+10FFFF", {"\xf4\x90\x80\x80"}, "\xf4\\x90\\x80\\x80"},
    {"stray bytes above the C1 range", {"\xa0\xbf\xfe\xff"}, "\xa0\xbf\xfe\xff"},
};

TEST(ControlCharacters, AreShownVisibly) {
  for (const Payload& c : kPayloads) EXPECT_EQ(Shown(c.writes), c.want) << c.name;
}

// A HELO name with a title sequence, C1 controls and an umlaut, as the log
// carries it and as a terminal shows it.
const std::string kLogLine =
    "2024-05-01 10:00:00 S HELO \x1b]0;x\x07 \xc2\x9b"
    "2J \x9b"
    "31m Pr\xc3\xbc"
    "f\r\n";
const std::string kShownLine =
    "2024-05-01 10:00:00 S HELO ^[]0;x^G \\u009B2J \\x9B31m Pr\xc3\xbc"
    "f\r\n";

// viewlog shows the SMTP line, splitlog the same line untagged; each on a
// terminal, redirected, and on a terminal that declares itself dumb, which
// gets the text as it is and no sequence of the program's own.
TEST(ControlCharacters, OnlyATerminalSeesThemShownVisibly) {
  std::string untagged = kLogLine;
  untagged[20] = '-';
  std::string untaggedShown = kShownLine;
  untaggedShown[20] = '-';
  struct Case {
    std::string program;
    bool terminal;
    std::string term;
    std::string want;  // all of the output
  };
  const Case cases[] = {
      {"viewlog", true, "xterm",
       GettingData("KorvelSMTPLog") + OnConsole(kShownLine) + kEndOfData + kFinished},
      {"viewlog", false, "xterm",
       GettingData("KorvelSMTPLog") + OnConsole(kLogLine) + kEndOfData + kFinished},
      {"viewlog", true, "dumb",
       GettingData("KorvelSMTPLog") + OnConsole(kLogLine) + kEndOfData + kFinished},
      {"splitlog", true, "xterm",
       kOpening + kOpened + OnConsole(untaggedShown) + kEndOfData + kFinished},
      {"splitlog", false, "xterm",
       kOpening + kOpened + OnConsole(untagged) + kEndOfData + kFinished},
      {"splitlog", true, "dumb", kOpening + kOpened + OnConsole(untagged) + kEndOfData + kFinished},
  };
  for (const Case& c : cases) {
    std::string what = c.program + (c.terminal ? " on a terminal, TERM=" + c.term : " redirected");
    Harness::PipeDir dir;
    // A terminal of the program's own size that answers no query, so that
    // nothing but the program's own title sequences comes besides the text.
    Harness::Terminal terminal;
    Harness::SpawnOptions options;
    options.env = {"TERM=" + c.term};
    if (c.terminal) {
      terminal.answer = "";
      ASSERT_TRUE(terminal.Open(25, 80));
      ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
      options.outputFd = terminal.slave;
    }
    Harness::PipeServer server;
    Harness::Child feedlog;
    if (c.program == "viewlog") {
      ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
    } else {
      Harness::SpawnOptions input;
      input.input = untagged;
      feedlog = Harness::Spawn("feedlog", {}, dir, input);
    }
    Harness::Child child = Harness::Spawn(c.program, {}, dir, options);
    terminal.CloseSlave();
    if (c.program == "viewlog") {
      ASSERT_TRUE(server.WaitForClient()) << what;
      ASSERT_EQ(server.Write(kLogLine), NO_ERROR) << what;
      server.Close();
    }
    EXPECT_EQ(Harness::WaitExit(child), 0) << what;
    if (!c.terminal) {
      EXPECT_EQ(child.output, c.want) << what;
      continue;
    }
    ASSERT_TRUE(terminal.WaitFor(kFinished)) << what;
    if (c.term == "dumb") {
      EXPECT_EQ(terminal.bytes, c.want) << what;
      continue;
    }
    // viewlog's own title sequences come before and after the text.
    std::string shown = terminal.bytes;
    std::size_t first = shown.find(c.want.substr(0, 10));
    ASSERT_NE(first, std::string::npos) << what << ": " << shown;
    EXPECT_EQ(shown.substr(first, c.want.size()), c.want) << what;
    EXPECT_EQ(shown.find("\x1b]0;"), std::string::npos) << what << ": the log's sequence arrived";
  }
}

}  // namespace

namespace {

// viewlog on a terminal shows a NUL as it shows the other controls, and the
// rest of the read after it.
TEST(ControlCharacters, ViewlogShowsANulOnATerminalAndWhatFollowsIt) {
  Harness::PipeDir dir;
  Harness::Terminal terminal;
  terminal.answer = "";
  ASSERT_TRUE(terminal.Open(25, 80));
  ASSERT_TRUE(terminal.OpenSlave(Harness::kExactOutput));
  Harness::SpawnOptions options;
  options.env = {"TERM=xterm"};
  options.outputFd = terminal.slave;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::Child viewlog = Harness::Spawn("viewlog", {}, dir, options);
  terminal.CloseSlave();
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_EQ(
      server.Write(std::string("2024-05-01 10:00:00 S a\0b\r\n2024-05-01 10:00:01 S c\r\n", 52)),
      NO_ERROR);
  server.Close();
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  ASSERT_TRUE(terminal.WaitFor(kFinished));
  EXPECT_NE(
      terminal.bytes.find(OnConsole("2024-05-01 10:00:00 S a^@b\r\n2024-05-01 10:00:01 S c\r\n")),
      std::string::npos)
      << testing::PrintToString(terminal.bytes);
}

}  // namespace

namespace {

// viewlog -v shows them as a terminal is shown them, redirected too, each
// payload in a log line of its own, filtered or not.
TEST(ControlCharacters, ViewlogShowsThemVisiblyRedirectedWhenAsked) {
  const std::string start = "2024-05-01 10:00:00 S HELO ";
  const std::vector<std::string> argsOfCases[] = {
      {"-v"}, {"--show-controls"}, {"-v", "--grep", "^"}};
  for (const std::vector<std::string>& args : argsOfCases) {
    std::string what = testing::PrintToString(args);
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
    Harness::Child viewlog = Harness::Spawn("viewlog", args, dir);
    ASSERT_TRUE(server.WaitForClient()) << what;
    std::string want = GettingData("KorvelSMTPLog");
    for (const Payload& payload : kPayloads) {
      ASSERT_EQ(server.Write(start), NO_ERROR) << what;
      for (const std::string& text : payload.writes)
        ASSERT_EQ(server.Write(text), NO_ERROR) << what;
      ASSERT_EQ(server.Write("\r\n"), NO_ERROR) << what;
      want += OnConsole(start + payload.want + "\r\n");
    }
    server.Close();
    EXPECT_EQ(Harness::WaitExit(viewlog), 0) << what;
    EXPECT_EQ(viewlog.output, want + kEndOfData + kFinished) << what;
  }
}

}  // namespace
