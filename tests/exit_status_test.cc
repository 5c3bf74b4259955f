// How every program ends, in one table: the real binaries in a private pipe
// directory, each brought to one way of ending (the end of its data, the
// user's break while it reads or waits, a stop asked for by SIGTERM or
// SIGHUP, a pipe taken or refused, no descriptor left), and held to the
// status and the words it must leave on standard output and standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

using ConsoleText::GettingData;
using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::kTerminatedBySignal;

enum class Setup {
  kServedThenClosed,   // its input pipe served, one line, then closed
  kBreakWhileReading,  // its input pipe served and open, then Ctrl+C
  kBreakWhileWaiting,  // no input pipe, then Ctrl+C
  kTerminateAtWork,    // SIGTERM while it reads its served input pipe, or serves its own
  kHangUpAtWork,       // the same with SIGHUP
  kPipeTaken,          // the pipe it serves, or reads, taken by someone else
  kNoPipeDirectory,    // KORVEL_PIPE_DIR names a directory not there
  kNoDescriptorLeft,   // no descriptor left beyond those it holds while it waits
  kNothing,            // its arguments alone bring it to its end
};

// What a stream must hold: exactly this text, or this text somewhere.
struct Text {
  std::string text;
  bool exact;
};
Text Exactly(std::string text) { return Text{std::move(text), true}; }
Text Holds(std::string text) { return Text{std::move(text), false}; }

bool Matches(const std::string& output, const Text& wanted) {
  return wanted.exact ? output == wanted.text : output.find(wanted.text) != std::string::npos;
}

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  Setup setup;
  int status;
  Text out;
  Text err;
};

// The pipe each program reads, or feedlog serves, with these arguments.
std::string InputPipe(const Case& c) {
  if (!c.args.empty()) return c.args[0];
  return c.program == std::string("viewlog") ? "KorvelSMTPLog" : "KorvelTransLog";
}

// The system's text as standard error shows it: a plain line.
std::string ErrorText(APIRET code) {
  std::string text = Harness::SystemText(code);
  return text.substr(0, text.size() - 2) + "\n";
}

const std::string kLine = "2024-05-01 10:00:00 - a line for no pipe\r\n";

// The lowest descriptor number that `program` leaves free while it waits
// for its input pipe: with that as its limit, the next descriptor it opens
// is refused. Descriptors it inherited above it stay open and do not count.
// The lowest of a few looks, so that one taken for a moment by a try to open
// the pipe (the socket of the try takes the lowest free number) does not
// count.
int FirstFreeDescriptorWhileWaiting(const Case& c) {
  Harness::PipeDir dir;
  Harness::Child child = Harness::Spawn(c.program, c.args, dir);
  if (!Harness::WaitUntilCaught(child, SIGINT)) return -1;
  // splitlog has made its own pipes, and viewlog is past its start, once they
  // say that they wait; drainlog opens nothing before it waits.
  std::string program = c.program;
  if (program == "splitlog" && !Harness::WaitForOutput(child, " for input.\r\n")) return -1;
  if (program == "viewlog" && !Harness::WaitForOutput(child, "Getting data from pipe")) return -1;
  int lowest = -1;
  for (int look = 0; look < 10; ++look) {
    std::set<int> held;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd", error))
      held.insert(std::stoi(entry.path().filename().string()));
    if (error) return -1;
    int free = 0;
    while (held.count(free) != 0) ++free;
    lowest = lowest < 0 ? free : std::min(lowest, free);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lowest;
}

struct Ending {
  int status = Harness::kTimedOut;
  std::string out;
  std::string err;
};

Ending BringToItsEnd(const Case& c) {
  Ending ending;
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.captureErrors = true;
  std::string program = c.program;
  std::vector<std::string> args = c.args;

  Harness::PipeServer server;
  Harness::PipeClient holder;
  switch (c.setup) {
    case Setup::kServedThenClosed:
    case Setup::kBreakWhileReading:
      EXPECT_EQ(server.Create(InputPipe(c)), NO_ERROR);
      break;
    case Setup::kTerminateAtWork:
    case Setup::kHangUpAtWork:
      if (program != "feedlog") {
        EXPECT_EQ(server.Create(InputPipe(c)), NO_ERROR);
      }
      break;
    case Setup::kPipeTaken:
      if (program == "splitlog" || program == "feedlog") {
        EXPECT_EQ(server.Create(program == "splitlog" ? "KorvelSMTPLog" : InputPipe(c)), NO_ERROR);
      } else {
        EXPECT_EQ(server.Create(InputPipe(c)), NO_ERROR);
        EXPECT_EQ(holder.Open(InputPipe(c)), NO_ERROR);
        EXPECT_TRUE(server.WaitForClient());
      }
      break;
    case Setup::kNoPipeDirectory:
      options.env = {"KORVEL_PIPE_DIR=" + dir.File("missing")};
      break;
    case Setup::kNoDescriptorLeft: {
      int limit = FirstFreeDescriptorWhileWaiting(c);
      EXPECT_GT(limit, 2) << "the descriptors it holds could not be read";
      args.insert(args.begin(), {"-c", "ulimit -n \"$0\" && exec \"$@\"", std::to_string(limit),
                                 Harness::FindProgram(program)});
      program = "/bin/sh";
      break;
    }
    case Setup::kBreakWhileWaiting:
    case Setup::kNothing:
      break;
  }
  // feedlog serves its pipe to the end of its standard input.
  if (c.program == std::string("feedlog")) options.input = kLine;

  Harness::Child child = Harness::Spawn(program, args, dir, options);
  switch (c.setup) {
    case Setup::kServedThenClosed:
      EXPECT_TRUE(server.WaitForClient());
      EXPECT_EQ(server.Write(kLine), NO_ERROR);
      server.Close();
      break;
    case Setup::kBreakWhileReading:
      EXPECT_TRUE(server.WaitForClient());
      if (c.program == std::string("splitlog")) {
        EXPECT_TRUE(Harness::WaitForOutput(child, kOpened));
      }
      // drainlog takes no break: it needs no handler to be there.
      if (c.program != std::string("drainlog")) {
        EXPECT_TRUE(Harness::WaitUntilCaught(child, SIGINT));
      }
      Harness::Break(child);
      break;
    case Setup::kBreakWhileWaiting:
      EXPECT_TRUE(Harness::WaitUntilCaught(child, SIGINT));
      Harness::Break(child);
      break;
    case Setup::kTerminateAtWork:
    case Setup::kHangUpAtWork: {
      if (program != "feedlog") {
        EXPECT_TRUE(server.WaitForClient());
      }
      if (program == "splitlog") {
        EXPECT_TRUE(Harness::WaitForOutput(child, kOpened));
      }
      int signal = c.setup == Setup::kTerminateAtWork ? SIGTERM : SIGHUP;
      EXPECT_TRUE(Harness::WaitUntilCaught(child, signal));
      Harness::Break(child, signal);
      break;
    }
    case Setup::kNothing:
      if (c.program == std::string("feedlog")) {
        Harness::PipeClient reader;
        EXPECT_EQ(reader.OpenWhenThere(InputPipe(c)), NO_ERROR);
        EXPECT_TRUE(reader.ReadToEnd());
        EXPECT_EQ(reader.data, kLine);
      }
      break;
    default:
      break;
  }
  ending.status = Harness::WaitExit(child);
  ending.out = Harness::Output(child);
  ending.err = Harness::ErrorOutput(child);
  return ending;
}

TEST(ExitStatus, EveryProgramEndsWithTheStatusOfHowItEnded) {
  const std::string waitFailed = Harness::SystemText(ERROR_PATH_NOT_FOUND);
  const std::string tooMany = Harness::SystemText(ERROR_TOO_MANY_OPEN_FILES);
  const std::string badName = Harness::SystemText(ERROR_INVALID_NAME);
  const std::string unrouted = ConsoleText::OnConsole(kLine);
  const Case cases[] = {
      {"splitlog, end of data",
       "splitlog",
       {},
       Setup::kServedThenClosed,
       0,
       Exactly(kOpening + kOpened + unrouted + kEndOfData + kFinished),
       Exactly("")},
      {"splitlog, Ctrl+C while reading",
       "splitlog",
       {},
       Setup::kBreakWhileReading,
       0,
       Exactly(kOpening + kOpened + kTerminated + kFinished),
       Exactly("")},
      {"splitlog, SIGTERM while reading, a stop asked for by a signal",
       "splitlog",
       {},
       Setup::kTerminateAtWork,
       0,
       Exactly(kOpening + kOpened + kTerminatedBySignal + kFinished),
       Exactly("")},
      {"splitlog, SIGHUP while reading",
       "splitlog",
       {},
       Setup::kHangUpAtWork,
       0,
       Exactly(kOpening + kOpened + kTerminatedBySignal + kFinished),
       Exactly("")},
      {"splitlog, Ctrl+C while waiting",
       "splitlog",
       {},
       Setup::kBreakWhileWaiting,
       0,
       Exactly(kOpening + waitFailed + "Failed to open input pipe.\r\n" + kFinished),
       Exactly("")},
      {"splitlog, its SMTP pipe served by another",
       "splitlog",
       {},
       Setup::kPipeTaken,
       1,
       Exactly(Harness::SystemText(ERROR_PIPE_BUSY) + "Failed to open SMTP output pipe\r\n" +
               kFinished),
       Exactly("")},
      {"splitlog, no pipe directory",
       "splitlog",
       {},
       Setup::kNoPipeDirectory,
       1,
       Exactly(waitFailed + "Failed to open SMTP output pipe\r\n" + kFinished),
       Exactly("")},
      {"splitlog, no descriptor left for the input pipe",
       "splitlog",
       {},
       Setup::kNoDescriptorLeft,
       1,
       Exactly(kOpening + tooMany + "Failed to open input pipe.\r\n" + kFinished),
       Exactly("")},

      {"viewlog, end of data",
       "viewlog",
       {},
       Setup::kServedThenClosed,
       0,
       Exactly(GettingData("KorvelSMTPLog") + unrouted + kEndOfData + kFinished),
       Exactly("")},
      {"viewlog, Ctrl+C while reading",
       "viewlog",
       {},
       Setup::kBreakWhileReading,
       0,
       Exactly(GettingData("KorvelSMTPLog") + kTerminated + kFinished),
       Exactly("")},
      {"viewlog, SIGTERM while reading, a stop asked for by a signal",
       "viewlog",
       {},
       Setup::kTerminateAtWork,
       0,
       Exactly(GettingData("KorvelSMTPLog") + kTerminatedBySignal + kFinished),
       Exactly("")},
      {"viewlog, SIGHUP while reading",
       "viewlog",
       {},
       Setup::kHangUpAtWork,
       0,
       Exactly(GettingData("KorvelSMTPLog") + kTerminatedBySignal + kFinished),
       Exactly("")},
      {"viewlog, Ctrl+C while waiting",
       "viewlog",
       {},
       Setup::kBreakWhileWaiting,
       0,
       Exactly(GettingData("KorvelSMTPLog") + waitFailed + "Failed to open input pipe\r\n" +
               kFinished),
       Exactly("")},
      {"viewlog, a name that cannot be a pipe",
       "viewlog",
       {"a/b"},
       Setup::kNothing,
       1,
       Exactly(GettingData("a/b") + badName + "Failed to open input pipe\r\n" + kFinished),
       Exactly("")},
      {"viewlog, no descriptor left for the pipe",
       "viewlog",
       {},
       Setup::kNoDescriptorLeft,
       1,
       Exactly(GettingData("KorvelSMTPLog") + tooMany + "Failed to open input pipe\r\n" +
               kFinished),
       Exactly("")},

      {"drainlog, end of data",
       "drainlog",
       {},
       Setup::kServedThenClosed,
       0,
       Exactly(""),
       Exactly("")},
      {"drainlog, the pipe held by another reader",
       "drainlog",
       {},
       Setup::kPipeTaken,
       0,
       Exactly(""),
       Exactly("")},
      {"drainlog, a name that cannot be a pipe",
       "drainlog",
       {"a/b"},
       Setup::kNothing,
       1,
       Exactly(""),
       Exactly("drainlog: \\PIPE\\a/b: " + ErrorText(ERROR_INVALID_NAME))},
      {"drainlog, no descriptor left for the pipe",
       "drainlog",
       {},
       Setup::kNoDescriptorLeft,
       1,
       Exactly(""),
       Exactly("drainlog: \\PIPE\\KorvelTransLog: " + ErrorText(ERROR_TOO_MANY_OPEN_FILES))},
      {"drainlog, Ctrl+C, the error stop",
       "drainlog",
       {},
       Setup::kBreakWhileReading,
       9,
       Exactly("Program stopped: error 21 (user break)\r\n"),
       Exactly("")},
      {"drainlog, SIGTERM, a stop by the signal itself",
       "drainlog",
       {},
       Setup::kTerminateAtWork,
       Harness::Signalled(SIGTERM),
       Exactly(""),
       Exactly("")},

      {"feedlog, end of its input", "feedlog", {}, Setup::kNothing, 0, Exactly(""), Exactly("")},
      {"feedlog, Ctrl+C, the error stop",
       "feedlog",
       {},
       Setup::kBreakWhileWaiting,
       9,
       Exactly("Program stopped: error 21 (user break)\r\n"),
       Exactly("")},
      {"feedlog, SIGTERM, a stop by the signal itself",
       "feedlog",
       {},
       Setup::kTerminateAtWork,
       Harness::Signalled(SIGTERM),
       Exactly(""),
       Exactly("")},
      {"feedlog, its pipe served by another",
       "feedlog",
       {},
       Setup::kPipeTaken,
       1,
       Exactly(""),
       Holds("feedlog: cannot create \\PIPE\\KorvelTransLog")},
  };
  for (const Case& c : cases) {
    Ending ending = BringToItsEnd(c);
    EXPECT_EQ(ending.status, c.status) << c.name;
    EXPECT_TRUE(Matches(ending.out, c.out))
        << c.name << ": standard output\n"
        << ending.out << "\nwanted" << (c.out.exact ? "" : " in it") << "\n"
        << c.out.text;
    EXPECT_TRUE(Matches(ending.err, c.err))
        << c.name << ": standard error\n"
        << ending.err << "\nwanted" << (c.err.exact ? "" : " in it") << "\n"
        << c.err.text;
  }
}

}  // namespace
