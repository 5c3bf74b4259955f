// One server after another on the same pipe name: a new server that takes
// over a killed one's files while a reader already waits for the pipe, and a
// server whose directory was replaced under it by one where a second server
// now serves. A reader never takes the first for a busy pipe, and the second
// server's files are never removed by the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

namespace fs = std::filesystem;

using ConsoleText::kFinished;
using ConsoleText::kOpening;

// While the new server sets up over the dead one's files, the waiting
// drainlog must see a pipe not there yet, never a busy one (which would end
// it at once and leave the new server with no reader for good). The new
// feedlog ends only once a reader has taken all of its input.
TEST(Takeover, AReaderWaitingForAKilledServersPipeGetsTheNextServer) {
  Harness::PipeDir dir;
  for (int round = 0; round < 10; ++round) {
    Harness::SpawnOptions input;
    input.inputPipe = true;
    Harness::Child killed = Harness::Spawn("feedlog", {}, dir, input);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.File("korveltranslog")); }));
    Harness::Kill(killed, SIGKILL);
    ASSERT_EQ(Harness::WaitExit(killed), Harness::Signalled(SIGKILL));

    Harness::Child drainlog = Harness::Spawn("drainlog", {}, dir);
    Harness::SpawnOptions lines;
    lines.input = "2024-05-01 10:00:00 S round " + std::to_string(round) + "\r\n";
    Harness::Child next = Harness::Spawn("feedlog", {}, dir, lines);
    EXPECT_EQ(Harness::WaitExit(next), 0) << "round " << round << ": the new server had no reader";
    EXPECT_EQ(Harness::WaitExit(drainlog), 0) << "round " << round;
  }
}

// The directory is moved away and a new one made at its path, as a cleaner
// of /tmp or a second service instance might; a second server then serves
// the same pipe name there. The first ends in each of the ways a server
// ends, and leaves the second's files alone: they are there and work.
TEST(Takeover, AServerWhoseDirectoryWasReplacedLeavesTheNewServersFilesAlone) {
  struct Case {
    const char* name;
    std::string program;
    std::string ending;  // "break" or "input ends"
  };
  const Case cases[] = {
      {"splitlog after a break (the end of the program)", "splitlog", "break"},
      {"feedlog at the end of its input (closing its pipe)", "feedlog", "input ends"},
      {"feedlog after a break (the error stop)", "feedlog", "break"},
  };
  for (const Case& c : cases) {
    // The first server's directory is moved into one of the test's own, so
    // that it goes with it whether the case passes or fails; that one is
    // made first, since the last made is where this process's pipes are.
    Harness::PipeDir moved;
    Harness::PipeDir dir;
    std::string old = moved.File("old");
    Harness::SpawnOptions input;
    input.inputPipe = true;
    Harness::Child first = Harness::Spawn(c.program, {}, dir, input);
    Harness::PipeClient firstReader;
    if (c.program == "splitlog") {
      ASSERT_TRUE(Harness::WaitForOutput(first, kOpening)) << c.name;
    } else {
      // A reader, so that the end of the input reaches the pipe's close.
      ASSERT_EQ(firstReader.OpenWhenThere("KorvelTransLog"), NO_ERROR) << c.name;
      ASSERT_TRUE(Harness::WriteInput(first, "first\r\n")) << c.name;
      ASSERT_TRUE(firstReader.ReadUntil("first\r\n")) << c.name;
    }
    std::vector<std::string> files =
        c.program == "splitlog" ? std::vector<std::string>{"korvelpoplog", "korvelpoplog.LCK",
                                                           "korvelsmtplog", "korvelsmtplog.LCK"}
                                : std::vector<std::string>{"korveltranslog", "korveltranslog.LCK"};
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.File(files.back())); })) << c.name;

    std::error_code error;
    fs::rename(dir.path, old, error);
    ASSERT_FALSE(error) << c.name << ": " << error.message();
    ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0) << c.name;
    Harness::SpawnOptions secondInput;
    secondInput.inputPipe = true;
    Harness::Child second = Harness::Spawn(c.program, {}, dir, secondInput);
    ASSERT_TRUE(WaitUntil([&] {
      for (const std::string& file : files)
        if (!fs::exists(dir.File(file))) return false;
      return true;
    })) << c.name;

    if (c.ending == "break") {
      Harness::Break(first, SIGINT);
    } else {
      Harness::CloseInput(first);
    }
    EXPECT_EQ(Harness::WaitExit(first), c.program == "feedlog" && c.ending == "break" ? 9 : 0)
        << c.name;
    if (c.program == "splitlog") {
      EXPECT_TRUE(first.output.ends_with("Failed to open input pipe.\r\n" + kFinished)) << c.name;
    }

    for (const std::string& file : files)
      EXPECT_TRUE(fs::exists(dir.File(file))) << c.name << ": " << file << " was removed";
    Harness::PipeClient reader;
    ASSERT_EQ(reader.Open(c.program == "splitlog" ? "KorvelSMTPLog" : "KorvelTransLog"), NO_ERROR)
        << c.name << ": the second server's pipe does not work";
    if (c.program == "feedlog") {
      ASSERT_TRUE(Harness::WriteInput(second, "second\r\n")) << c.name;
      EXPECT_TRUE(reader.ReadUntil("second\r\n")) << c.name;
    }
    Harness::Break(second, SIGINT);
    Harness::WaitExit(second);
  }
}

}  // namespace
