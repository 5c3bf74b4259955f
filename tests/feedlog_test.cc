// feedlog as the tests and users meet it: the real binary serving a pipe in
// a private directory, fed through its standard input, read here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

Harness::Child Feed(const Harness::PipeDir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  Harness::SpawnOptions options;
  options.inputPipe = true;
  options.captureErrors = true;
  options.env = env;
  return Harness::Spawn("feedlog", args, dir, options);
}

bool IsEmpty(const std::string& dir) { return std::filesystem::is_empty(dir); }

TEST(Feedlog, PassesItsInputToTheReaderAsItArrives) {
  Harness::PipeDir dir;
  Harness::Child feed = Feed(dir, {});
  // Input that comes before any reader waits for one.
  ASSERT_TRUE(Harness::WriteInput(feed, "2024-05-01 10:00:00 S 220 ready\r\n"));
  Harness::PipeClient reader;
  ASSERT_EQ(reader.OpenWhenThere("KorvelTransLog"), NO_ERROR);
  EXPECT_TRUE(reader.ReadUntil("ready\r\n"));
  // Half a line goes on at once, without waiting for its end.
  ASSERT_TRUE(Harness::WriteInput(feed, "2024-05-01 10:00:01 P +OK"));
  EXPECT_TRUE(reader.ReadUntil("P +OK"));
  ASSERT_TRUE(Harness::WriteInput(feed, " POP3 ready\r\n"));

  Harness::CloseInput(feed);
  EXPECT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(reader.data,
            "2024-05-01 10:00:00 S 220 ready\r\n2024-05-01 10:00:01 P +OK POP3 ready\r\n");
  EXPECT_EQ(reader.readResult, NO_ERROR);
  EXPECT_EQ(Harness::WaitExit(feed), 0);
  EXPECT_EQ(Harness::Output(feed), "");
  EXPECT_EQ(Harness::ErrorOutput(feed), "");
  EXPECT_TRUE(IsEmpty(dir.path));
}

TEST(Feedlog, WaitsForTheNextReaderWhenOneLeaves) {
  Harness::PipeDir dir;
  Harness::Child feed = Feed(dir, {"KorvelSMTPLog"});
  Harness::PipeClient first;
  ASSERT_EQ(first.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(Harness::WriteInput(feed, "one\r\n"));
  EXPECT_TRUE(first.ReadUntil("one\r\n"));
  first.Close();

  // The chunk that finds the reader gone is lost with it. Until feedlog has
  // met that, the pipe is still taken, and while it listens again it is not
  // there for a moment.
  ASSERT_TRUE(Harness::WriteInput(feed, "lost\r\n"));
  Harness::PipeClient second;
  APIRET rc = second.Open("KorvelSMTPLog");
  for (int i = 0;
       (rc == ERROR_PIPE_BUSY || rc == ERROR_PATH_NOT_FOUND) && i < Harness::kLimit * 100; ++i) {
    Harness::Output(feed);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = second.Open("KorvelSMTPLog");
  }
  ASSERT_EQ(rc, NO_ERROR);
  ASSERT_TRUE(Harness::WriteInput(feed, "two\r\n"));
  Harness::CloseInput(feed);
  EXPECT_TRUE(second.ReadToEnd());
  EXPECT_EQ(second.data, "two\r\n");
  EXPECT_EQ(Harness::WaitExit(feed), 0);
  EXPECT_EQ(Harness::Output(feed), "");
  EXPECT_EQ(Harness::ErrorOutput(feed), "");
}

TEST(Feedlog, APipeThatCannotBeCreatedIsOneLineOnStandardErrorAndStatusOne) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  std::string file = dir.File("file");
  std::ofstream(file) << "not a directory";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{},
       {},
       "feedlog: cannot create \\PIPE\\KorvelTransLog: The pipe is in use by another client. "
       "(error 231)\n"},
      {{"KorvelSMTPLog"},
       {"KORVEL_PIPE_DIR=" + file},
       "feedlog: cannot create \\PIPE\\KorvelSMTPLog: Access to the file, pipe or directory is "
       "not allowed. (error 5)\n"},
      {{"../KorvelSMTPLog"},
       {},
       "feedlog: cannot create \\PIPE\\../KorvelSMTPLog: The name cannot be used for a file or "
       "pipe. (error 123)\n"},
  };
  for (const Case& c : cases) {
    Harness::Child feed = Feed(dir, c.args, c.env);
    EXPECT_EQ(Harness::WaitExit(feed), 1) << c.message;
    EXPECT_EQ(Harness::Output(feed), "") << c.message;
    EXPECT_EQ(Harness::ErrorOutput(feed), c.message);
  }
}

}  // namespace
