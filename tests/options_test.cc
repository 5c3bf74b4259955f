// The options of every program, in every form, as a user types them: the
// two answers, a word that is no option of the program's, and "--" before a
// word that begins with a dash, which then reaches the program as a pipe
// name or a size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

// Each name here is both the program to spawn and the start of the messages expected from it. A
// name added to the list also needs a branch of its own in UsageLine, whose last return answers
// for whatever the ifs before it leave over.
const char* const kPrograms[] = {"splitlog", "viewlog", "drainlog", "feedlog"};

// The first line of a program's help, which its refusals repeat.
std::string UsageLine(const std::string& program) {
  // The line break and the 16 spaces that align the second line are part of the compared text,
  // since a refusal must repeat both lines exactly.
  if (program == "splitlog")
    return "Usage: splitlog [--readers N] [--queue N] [--backlog N] [--mark-drops]\n"
           "                [--stats] [--follow] [ROWS [COLS]]";
  if (program == "viewlog") return "Usage: viewlog [OPTION]... [PIPE-NAME [ROWS [COLUMNS]]]";
  if (program == "drainlog") return "Usage: drainlog [PIPE-NAME]";
  return "Usage: feedlog [--raw] [--rate N | --full-speed] [PIPE-NAME]";
}

struct Ended {
  int status;
  std::string out, err;
};

// Nothing serves or reads a pipe here, so this suits only command lines that the program answers
// and then ends by itself. Both outputs are collected after the exit, when they are complete.
Ended RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.captureErrors = true;
  Harness::Child child = Harness::Spawn(program, args, dir, options);
  int status = Harness::WaitExit(child);
  return Ended{status, Harness::Output(child), Harness::ErrorOutput(child)};
}

TEST(Options, HelpAndVersionInEveryFormAndProgram) {
  // The first answer asked for wins: "--help" is given although "--bogus" follows, and "-V -h"
  // below prints the version. An empty word before "-h" does not end the options, as a pipe name
  // would.
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"-h"}, {"-h", "KorvelPOPLog"}, {"", "-h"}, {"--help", "--bogus"}};
  const std::vector<std::vector<std::string>> versions = {
      {"--version"}, {"-V"}, {"-V", "30", "100"}, {"-V", "-h"}};
  for (const std::string program : kPrograms) {
    // This run is the reference that the other forms must match in full, so only its text is
    // looked into, and a wrong status or first line ends the test before anything is compared with
    // it.
    Ended help = RunToEnd(program, {"--help"});
    ASSERT_EQ(help.status, 0) << program;
    ASSERT_EQ(help.out.substr(0, UsageLine(program).size()), UsageLine(program)) << program;
    EXPECT_NE(help.out.find("-h, --help"), std::string::npos) << program;
    EXPECT_NE(help.out.find("-V, --version"), std::string::npos) << program;
    for (const std::vector<std::string>& args : helps) {
      Ended ended = RunToEnd(program, args);
      std::string what = program + " " + testing::PrintToString(args);
      EXPECT_EQ(ended.status, 0) << what;
      EXPECT_EQ(ended.out, help.out) << what;
      EXPECT_EQ(ended.err, "") << what;
    }
    for (const std::vector<std::string>& args : versions) {
      Ended ended = RunToEnd(program, args);
      std::string what = program + " " + testing::PrintToString(args);
      EXPECT_EQ(ended.status, 0) << what;
      EXPECT_EQ(ended.out, program + " (Korvel log tools) " + KORVEL_VERSION_TEXT + "\n") << what;
      EXPECT_EQ(ended.err, "") << what;
    }
  }
}

TEST(Options, AWordThatIsNoOptionIsRefusedWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  // Near misses must not pass: short options are not bundled ("-hV"), long ones are neither
  // abbreviated ("--vers") nor matched in another case ("--HELP"), and "-5" is no number. A known
  // name with "=" gets a message of its own, which names the option without the value.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-5"}, "unknown option '-5'"},
      {{"-hV"}, "unknown option '-hV'"},
      {{"--helpme"}, "unknown option '--helpme'"},
      {{"--vers"}, "unknown option '--vers'"},
      {{"--HELP", "KorvelPOPLog"}, "unknown option '--HELP'"},
      {{"--help=all"}, "'--help' takes no value"},
      {{"--version=1"}, "'--version' takes no value"},
  };
  for (const std::string program : kPrograms) {
    for (const Case& c : cases) {
      Harness::PipeDir dir;
      Harness::SpawnOptions options;
      options.captureErrors = true;
      Harness::Child child = Harness::Spawn(program, c.args, dir, options);
      std::string what = program + " " + testing::PrintToString(c.args);
      EXPECT_EQ(Harness::WaitExit(child), 2) << what;
      EXPECT_EQ(Harness::Output(child), "") << what;
      // For viewlog with "-x" this is "viewlog: unknown option '-x'", then its usage line, then
      // the hint to try "viewlog --help".
      EXPECT_EQ(Harness::ErrorOutput(child), program + ": " + c.what + "\n" + UsageLine(program) +
                                                 "\nTry '" + program +
                                                 " --help' for more information.\n")
          << what;
    }
  }
}

// After "--", or after the first word that is no option, the rest is read
// as without options: a pipe name may begin with a dash, and "-h" is a size.
// Each program is brought to its ordinary end through the pipe it then reads
// or serves.
TEST(Options, WhatFollowsTheOptionsIsReadAsBefore) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    // For splitlog this is KorvelTransLog whatever the words are, since its words are sizes and
    // not a pipe name.
    std::string pipe;  // read or served by the program
    std::string out;   // all of its standard output
  };
  using ConsoleText::GettingData;
  using ConsoleText::kEndOfData;
  using ConsoleText::kFinished;
  using ConsoleText::kOpened;
  using ConsoleText::kOpening;
  const std::string splitlogRun = kOpening + kOpened + kEndOfData + kFinished;
  // In the viewlog rows the pipe name shows up in the output too, so "-x" is seen to arrive
  // unchanged and without the "--".
  const Case cases[] = {
      {"viewlog", {"--", "-x"}, "-x", GettingData("-x") + kEndOfData + kFinished},
      {"viewlog", {"--", "--help"}, "--help", GettingData("--help") + kEndOfData + kFinished},
      {"viewlog", {"-q", "--", "-x"}, "-x", GettingData("-x") + kEndOfData + kFinished},
      {"viewlog",
       {"--quiet", "-q", "KorvelPOPLog"},
       "KorvelPOPLog",
       GettingData("KorvelPOPLog") + kEndOfData + kFinished},
      {"viewlog",
       {"KorvelPOPLog", "-h"},
       "KorvelPOPLog",
       GettingData("KorvelPOPLog") + kEndOfData + kFinished},
      {"drainlog", {"--", "-x"}, "-x", ""},
      {"drainlog", {"--", "-h"}, "-h", ""},
      {"splitlog", {"--", "-h"}, "KorvelTransLog", splitlogRun},
      {"splitlog", {"--", "30", "100"}, "KorvelTransLog", splitlogRun},
      {"feedlog", {"--", "-x"}, "-x", ""},
      {"feedlog", {"--raw", "--", "--help"}, "--help", ""},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.program) + " " + testing::PrintToString(c.args);
    Harness::PipeDir dir;
    Harness::SpawnOptions options;
    options.captureErrors = true;
    options.env = {"TERM=dumb"};
    // feedlog serves its pipe where the others read one, so it has to be started first, and the
    // client waits for the pipe to appear.
    if (std::string(c.program) == "feedlog") {
      Harness::Child child = Harness::Spawn(c.program, c.args, dir, options);
      Harness::PipeClient client;
      ASSERT_EQ(client.OpenWhenThere(c.pipe), NO_ERROR) << what;
      EXPECT_TRUE(client.ReadToEnd()) << what;
      EXPECT_EQ(Harness::WaitExit(child), 0) << what;
      EXPECT_EQ(Harness::Output(child), c.out) << what;
      continue;
    }
    Harness::PipeServer server;
    // The pipe exists before the program starts, and under the expected name: a program that took
    // the word for anything else would never connect to it.
    ASSERT_EQ(server.Create(c.pipe), NO_ERROR) << what;
    Harness::Child child = Harness::Spawn(c.program, c.args, dir, options);
    ASSERT_TRUE(server.WaitForClient()) << what;
    // Closing without a write is the end of the data, which brings the program to its ordinary end
    // with status 0. It comes after the client has connected, so that the program has a pipe to
    // open.
    server.Close();
    EXPECT_EQ(Harness::WaitExit(child), 0) << what;
    EXPECT_EQ(Harness::Output(child), c.out) << what;
    EXPECT_EQ(Harness::ErrorOutput(child), "") << what;
  }
}

}  // namespace
