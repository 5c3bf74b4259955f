// viewlog -n and --catch-up: the request it sends on each connect, and the
// place it keeps from splitlog's live-stream line. The real viewlog in a
// private pipe directory, against a server of this process that reads what
// each connection's client sent and answers as splitlog does: earlier lines,
// the live-stream line, live lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/pipes_own.h"
#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::OnConsole;

// A log line of its own text.
std::string Line(const std::string& text) { return "2024-05-01 10:00:00 S " + text + "\r\n"; }
std::string Live(const std::string& run, const std::string& seq) {
  return "*** LIVE FROM HERE (RUN " + run + ", LINE " + seq + ") ***\r\n";
}
const std::string kLost = "*** 2 LINES LOST HERE ***\r\n";

// One connection: the request the server should find (empty: the client
// writes nothing at all), then what it sends, each piece read by viewlog
// before the next goes, so that a line can come cut across reads.
struct Connect {
  std::string request;
  std::vector<std::string> pieces;
};

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::vector<Connect> connects;
};

// Waits until `child` has shown `text` after `from`, and moves `from` past it.
bool Shown(Harness::Child& child, std::size_t& from, const std::string& text) {
  bool shown =
      WaitUntil([&] { return Harness::Output(child).find(text, from) != std::string::npos; });
  if (shown) from = child.output.find(text, from) + text.size();
  return shown;
}

// Runs viewlog with the case's options over its connections. Each ends with
// the server's end of output; once the client has gone, all it sent is
// there to read, so a request that should not come is seen not to.
void RunConnects(const Case& c) {
  SCOPED_TRACE(c.what);
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::Child viewlog = Harness::Spawn("viewlog", c.args, dir);
  std::size_t from = 0;
  for (std::size_t i = 0; i < c.connects.size(); ++i) {
    SCOPED_TRACE("connect " + std::to_string(i + 1));
    const Connect& connect = c.connects[i];
    ASSERT_TRUE(server.WaitForClient());
    if (!connect.request.empty()) {
      ASSERT_TRUE(server.ReadFromClient());
      EXPECT_EQ(server.fromClient, connect.request);
      server.fromClient.clear();
    }
    for (const std::string& piece : connect.pieces) {
      ASSERT_EQ(server.Write(piece), NO_ERROR);
      ASSERT_TRUE(Shown(viewlog, from, OnConsole(piece))) << piece;
    }
    EXPECT_EQ(PipeEndOutput(server.pipe, static_cast<std::uint32_t>(Harness::kLimit * 1000)),
              NO_ERROR);
    ASSERT_TRUE(server.ReadFromClient());
    EXPECT_TRUE(server.clientEnded);
    EXPECT_EQ(server.fromClient, "") << "more than one request";
    ASSERT_EQ(server.Disconnect(), NO_ERROR);
  }
  if (c.args.size() > 0 && c.args[0] == "--follow") {
    ASSERT_TRUE(server.WaitForClient());
    ASSERT_TRUE(Harness::WaitUntilCaught(viewlog, SIGINT));
    Harness::Break(viewlog);
  }
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
}

TEST(ViewlogCatchUp, AsksOnEachConnectAsItsOptionsSay) {
  const std::string a = Line("a"), b = Line("b"), c = Line("c");
  const Case cases[] = {
      {"no option: nothing written", {}, {{"", {a, Live("1f", "3"), b}}}},
      {"--follow alone: nothing written", {"--follow"}, {{"", {a}}, {"", {Live("1f", "3"), b}}}},
      {"-n 20", {"-n", "20"}, {{"BACKLOG 20\n", {a, Live("1f", "1"), b}}}},
      {"-n20", {"-n20"}, {{"BACKLOG 20\n", {a}}}},
      {"--lines=0", {"--lines=0"}, {{"BACKLOG 0\n", {Live("1f", "0")}}}},
      {"--lines 1000", {"--lines", "1000"}, {{"BACKLOG 1000\n", {a}}}},
      // Each connect is a new attach: without --catch-up it asks alike.
      {"-n 3 --follow",
       {"--follow", "-n", "3"},
       {{"BACKLOG 3\n", {a, Live("1f", "1"), b}}, {"BACKLOG 3\n", {c}}}},
      // The ring's lines before the live-stream line are not counted, its
      // markers after it neither; a pipe that ends inside a line leaves it
      // uncounted.
      {"--follow --catch-up",
       {"--follow", "--catch-up"},
       {{"BACKLOG 0\n", {a, b, Live("1f3a", "41"), c, kLost, a, "*** 9 ***\r\n", b, c, "2024-05"}},
        {"BACKLOG ALL AFTER 1f3a:45\n", {Live("2b", "0")}},
        {"BACKLOG ALL AFTER 2b:0\n", {}}}},
      // Known from the first connection, the place holds across one that
      // brings no live-stream line (a server that ignores the request).
      {"a connection without a live-stream line",
       {"--follow", "--catch-up", "-n", "5"},
       {{"BACKLOG 5\n", {a}},
        {"BACKLOG 5\n", {Live("0123456789abcdef", "18446744073709551615")}},
        {"BACKLOG ALL AFTER 0123456789abcdef:18446744073709551615\n", {a}},
        {"BACKLOG ALL AFTER 0123456789abcdef:18446744073709551615\n", {}}}},
      // Cut anywhere, the live-stream line and the lines after it count as
      // when whole.
      {"lines cut across reads",
       {"--follow", "--catch-up"},
       {{"BACKLOG 0\n",
         {"*** LIVE FROM HE", "RE (RUN 7, LINE 1", "2) ***\r", "\n", "2024-05-01", " S a\r\n"}},
        {"BACKLOG ALL AFTER 7:13\n", {"*** LIVE FROM HERE (RUN 8, LINE 0) **", "*\r\n"}},
        {"BACKLOG ALL AFTER 8:0\n",
         {Live("8", "0"), kLost.substr(0, 5), kLost.substr(5), a.substr(0, 3), a.substr(3)}},
        {"BACKLOG ALL AFTER 8:1\n", {}}}},
      // What is not the live-stream line: its text within another line
      // (then an ordinary line), or a form that is not quite it (then a
      // marker, not counted).
      {"look-alikes",
       {"--follow", "--catch-up"},
       {{"BACKLOG 0\n",
         {Live("5", "10"), "x" + Live("6", "1"), Line("*** LIVE FROM HERE (RUN 6, LINE 1) ***"),
          Live("A", "1"), Live("0123456789abcdef0", "1"), Live("6", "-1"),
          Live("6", "18446744073709551616"), Live("", "1"),
          "*** LIVE FROM HERE (RUN 6, LINE 1) ***\n", "*** LIVE FROM HERE (RUN 6, LINE 1)  ***\r\n",
          "*** LIVE FROM HERE (RUN 6,  LINE 1) ***\r\n",
          "*** LIVE FROM HERE (RUN 6, LINE ) ***\r\n"}},
        {"BACKLOG ALL AFTER 5:12\n", {}}}},
  };
  for (const Case& c : cases) RunConnects(c);
}

// A server that lets the reader in and goes at once, before or after its
// request came: no failure, viewlog waits for the pipe again and asks the
// next connection as it would have asked the first.
TEST(ViewlogCatchUp, AServerGoneAtOnceIsAnEndOfThePipe) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  Harness::Child viewlog = Harness::Spawn("viewlog", {"--follow", "--catch-up"}, dir);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(server.WaitForClient());
    ASSERT_EQ(server.Disconnect(), NO_ERROR);
  }
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_TRUE(server.ReadFromClient());
  EXPECT_EQ(server.fromClient, "BACKLOG 0\n");
  ASSERT_EQ(server.Write(Line("a")), NO_ERROR);
  ASSERT_TRUE(Harness::WaitForOutput(viewlog, OnConsole(Line("a"))));
  ASSERT_TRUE(Harness::WaitUntilCaught(viewlog, SIGINT));
  Harness::Break(viewlog);
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_EQ(Harness::Output(viewlog).find("Failed"), std::string::npos) << viewlog.output;
}

// The options' bounds, and --catch-up, which means nothing without a later
// connect: status 2, what is wrong and the usage line, before any pipe.
TEST(ViewlogCatchUp, ABadCountOrCatchUpWithoutFollowIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const Case cases[] = {
      {{"--catch-up"}, "--catch-up needs --follow"},
      {{"--catch-up", "-n", "5", "KorvelPOPLog"}, "--catch-up needs --follow"},
      {{"-n", "1001"}, "--lines takes a number from 0 to 1000, not '1001'"},
      {{"-n", "x"}, "--lines takes a number from 0 to 1000, not 'x'"},
      {{"-n-1"}, "--lines takes a number from 0 to 1000, not '-1'"},
      {{"--lines=+5"}, "--lines takes a number from 0 to 1000, not '+5'"},
      {{"--lines="}, "--lines takes a number from 0 to 1000, not ''"},
      {{"--lines", "99999999999999999999999"},
       "--lines takes a number from 0 to 1000, not '99999999999999999999999'"},
      {{"--follow", "-n"}, "--lines wants a number of lines from 0 to 1000"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Harness::SpawnOptions options;
    options.captureErrors = true;
    Harness::Child viewlog = Harness::Spawn("viewlog", c.args, dir, options);
    EXPECT_EQ(Harness::WaitExit(viewlog), 2);
    EXPECT_EQ(Harness::ErrorOutput(viewlog),
              "viewlog: " + c.what +
                  "\nUsage: viewlog [OPTION]... [PIPE-NAME [ROWS [COLUMNS]]]\n"
                  "Try 'viewlog --help' for more information.\n");
    EXPECT_EQ(Harness::Output(viewlog), "");
  }
}

}  // namespace
