// The process's basic services as a program meets them: the argument text,
// console line ends, the error stop with its report and end-of-program
// procedures, the normal end, and breaks as real signals.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

Harness::Child Probe(const std::string& mode, const std::vector<std::string>& args,
                     const Harness::PipeDir& dir) {
  Harness::SpawnOptions options;
  options.env = {"KORVEL_PROBE=" + mode};
  return Harness::Spawn(PROBE, args, dir, options);
}

const char kProcedures[] = "exit 3\r\nexit 2\r\nexit 1\r\n";

TEST(ArgumentText, JoinsTheWordsAsTheShellLeftThem) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[]\r\n"},
      {{"KorvelSMTPLog"}, "[KorvelSMTPLog ]\r\n"},
      {{"KorvelSMTPLog", "25", "80"}, "[KorvelSMTPLog 25 80 ]\r\n"},
      {{"", "a", "", "", "b", ""}, "[a b ]\r\n"},
      {{""}, "[]\r\n"},
      {{"a quoted word", "b"}, "[a quoted word b ]\r\n"},
      {{"\ttab\tinside", " x "}, "[\ttab\tinside  x  ]\r\n"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child probe = Probe("args", c.args, dir);
    EXPECT_EQ(Harness::WaitExit(probe), 0);
    EXPECT_EQ(Harness::Output(probe), c.want) << c.want;
  }
}

TEST(ArgumentText, IsReadFromItsFirstNonBlankUpToTheBuffer) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the 8-character buffer: "@" a NUL, "#" untouched
  };
  const Case cases[] = {
      {{}, "no:########"},          {{"", " \t "}, "no:########"}, {{"ab"}, "yes:ab @####"},
      {{"\t  ab"}, "yes:ab @####"}, {{"1234567"}, "yes:1234567 "}, {{"12345678"}, "yes:12345678"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child probe = Probe("read", c.args, dir);
    EXPECT_EQ(Harness::WaitExit(probe), 0);
    EXPECT_EQ(Harness::Output(probe), c.want + "\r\n") << c.want;
  }
}

TEST(ArgumentText, ItsFirstWordEndsAtASpaceNotATab) {
  struct Case {
    const char* text;
    std::size_t size;
    std::size_t want;
  };
  const Case cases[] = {
      {"KorvelSMTPLog 25 80", 20, 13},
      {"KorvelSMTPLog", 20, 13},
      {"a\tb c", 8, 3},
      {"", 8, 0},
      {" a", 8, 0},
      {"abcdef", 4, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Process::FirstWordLength(c.text, c.size), c.want) << c.text << " in " << c.size;
}

TEST(Console, EveryLineFeedGoesOutAsCarriageReturnAndLineFeed) {
  Harness::PipeDir dir;
  Harness::Child probe = Probe("lines", {}, dir);
  EXPECT_EQ(Harness::WaitExit(probe), 0);
  EXPECT_EQ(Harness::Output(probe), "a\r\nb\r\r\ncxuvz\r\n\r\n");
}

TEST(NormalEnd, RunsTheProceduresLastFirstFlushesAndLeavesBlockedThreads) {
  Harness::PipeDir dir;
  Harness::Child probe = Probe("end", {}, dir);
  EXPECT_EQ(Harness::WaitExit(probe), 0);
  EXPECT_EQ(Harness::Output(probe), std::string(kProcedures) + "buffered");
}

TEST(ErrorStop, ReportsTheKindRunsTheProceduresAndEndsWithNine) {
  struct Case {
    std::string mode;
    std::string report;
  };
  const Case cases[] = {
      {"stop:0", "Program stopped: error 0 (index out of range)\r\n"},
      {"stop:1", "Program stopped: error 1 (value out of range)\r\n"},
      {"stop:5", "Program stopped: error 5 (whole-number overflow)\r\n"},
      {"signal:" + std::to_string(SIGSEGV), "Program stopped: error 3 (invalid location)\r\n"},
      {"signal:" + std::to_string(SIGBUS), "Program stopped: error 3 (invalid location)\r\n"},
      {"signal:" + std::to_string(SIGFPE),
       "Program stopped: error 6 (zero or negative divisor)\r\n"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child probe = Probe(c.mode, {}, dir);
    EXPECT_EQ(Harness::WaitExit(probe), 9) << c.mode;
    EXPECT_EQ(Harness::Output(probe), c.report + kProcedures) << c.mode;
  }
}

// Standard output keeps its one report line; what failed goes to standard
// error.
TEST(ErrorStop, SaysWhatFailedOnStandardError) {
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.env = {"KORVEL_PROBE=stop-what:3"};
  options.captureErrors = true;
  Harness::Child probe = Harness::Spawn(PROBE, {}, dir, options);
  EXPECT_EQ(Harness::WaitExit(probe), 9);
  EXPECT_EQ(Harness::Output(probe),
            std::string("Program stopped: error 3 (invalid location)\r\n") + kProcedures);
  EXPECT_EQ(Harness::ErrorOutput(probe), "probe record allocation failed\n");
}

TEST(ErrorStop, ANinthProcedureIsAnIndexOutOfRange) {
  Harness::PipeDir dir;
  Harness::Child probe = Probe("ninth", {}, dir);
  EXPECT_EQ(Harness::WaitExit(probe), 9);
  EXPECT_EQ(Harness::Output(probe),
            "Program stopped: error 0 (index out of range)\r\n"
            "exit 8\r\nexit 7\r\nexit 6\r\nexit 5\r\nexit 4\r\nexit 3\r\nexit 2\r\nexit 1\r\n");
}

TEST(ErrorStop, EndsTheWholeProcessFromAnyThread) {
  Harness::PipeDir dir;
  Harness::Child probe = Probe("thread-stop", {}, dir);
  EXPECT_EQ(Harness::WaitExit(probe), 9);
  EXPECT_EQ(Harness::Output(probe), "Program stopped: error 1 (value out of range)\r\n");
}

TEST(Break, WithNoHandlerIsTheErrorStopOfAUserBreak) {
  struct Case {
    int signal;
    int status;
    std::string after;  // what follows "waiting"
  };
  const Case cases[] = {
      {SIGINT, 9, std::string("Program stopped: error 21 (user break)\r\n") + kProcedures},
      {SIGQUIT, 9, std::string("Program stopped: error 21 (user break)\r\n") + kProcedures},
      // kill, a service manager's stop and a closed terminal take the
      // Ctrl+Break path.
      {SIGTERM, 9, std::string("Program stopped: error 21 (user break)\r\n") + kProcedures},
      {SIGHUP, 9, std::string("Program stopped: error 21 (user break)\r\n") + kProcedures},
      // Other signals keep their usual meaning.
      {SIGUSR2, Harness::Signalled(SIGUSR2), ""},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child probe = Probe("wait", {}, dir);
    ASSERT_TRUE(Harness::WaitForOutput(probe, "waiting\r\n"));
    Harness::Break(probe, c.signal);
    EXPECT_EQ(Harness::WaitExit(probe), c.status) << c.signal;
    EXPECT_EQ(Harness::Output(probe), "waiting\r\n" + c.after) << c.signal;
  }
}

// A break that cuts a console write short, with no handler, still ends in
// the error stop with every end-of-program procedure, whose own writes must
// not wait for the write they cut short.
TEST(Break, WithNoHandlerInTheMiddleOfAConsoleWriteIsTheErrorStop) {
  Harness::PipeDir dir;
  for (int round = 0; round < 5; ++round) {
    Harness::Child probe = Probe("write-loop", {}, dir);
    ASSERT_TRUE(Harness::WaitForOutput(probe, "writing\r\nwriting\r\n"));
    Harness::Break(probe, SIGINT);
    EXPECT_EQ(Harness::WaitExit(probe), 9) << "round " << round;
    std::string output = Harness::Output(probe);
    const std::string end = std::string("Program stopped: error 21 (user break)\r\n") + kProcedures;
    ASSERT_GE(output.size(), end.size()) << "round " << round;
    // The report may follow a line cut in two by the break.
    EXPECT_EQ(output.substr(output.size() - std::string(kProcedures).size()), kProcedures)
        << "round " << round;
    EXPECT_NE(output.find("Program stopped: error 21 (user break)\r\n"), std::string::npos)
        << "round " << round;
  }
}

TEST(Break, WithAHandlerCutsASleepShort) {
  Harness::PipeDir dir;
  Harness::Child probe = Probe("sleep-break", {}, dir);
  ASSERT_TRUE(Harness::WaitForOutput(probe, "sleeping\r\n"));
  // A break that lands just before the sleep begins is not its to report,
  // so break until one has cut it short.
  for (int i = 0; i < 100; ++i) {
    Harness::Kill(probe, SIGINT);
    if (Harness::WaitForOutput(probe, "slept", 0.2)) break;
  }
  EXPECT_EQ(Harness::WaitExit(probe), 0);
  EXPECT_EQ(Harness::Output(probe), "sleeping\r\nslept 95\r\n");
}

}  // namespace
