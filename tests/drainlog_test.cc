// drainlog as its users meet it: the real binary in a private pipe directory,
// reading pipes served here or by socat, and stopped by real breaks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

const char kBreakReport[] = "Program stopped: error 21 (user break)\r\n";

// About a quarter of a megabyte of log: far more than the pipe holds, so the
// writes end only because drainlog keeps reading.
std::string Log() {
  std::string log;
  for (int i = 0; log.size() < 256 * 1024; ++i)
    log += "2024-05-01 10:00:0" + std::to_string(i % 10) + " S 250 OK message accepted\r\n";
  return log;
}

TEST(Drainlog, ReadsThePipeItsFirstWordNamesToTheEndSilently) {
  struct Case {
    std::vector<std::string> args;
    std::string pipe;
  };
  const Case cases[] = {
      {{}, "KorvelTransLog"},
      {{""}, "KorvelTransLog"},
      {{"KorvelSMTPLog"}, "KorvelSMTPLog"},
      {{"KorvelSMTPLog", "25"}, "KorvelSMTPLog"},
      {{"", "\tKorvelPOPLog", ""}, "KorvelPOPLog"},
      // A space ends the name even inside one quoted word; a tab does not.
      {{"KorvelSMTPLog 25"}, "KorvelSMTPLog"},
      {{"Korvel\tTab"}, "Korvel\tTab"},
      // A name written as a path, in any case, is the whole path.
      {{"\\PIPE\\KorvelPOPLog"}, "KorvelPOPLog"},
      {{"\\pipe\\korvelsmtplog", "25"}, "KorvelSMTPLog"},
  };
  const std::string log = Log();
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create(c.pipe), NO_ERROR) << c.pipe;
    Harness::Child drain = Harness::Spawn("drainlog", c.args, dir);
    ASSERT_TRUE(server.WaitForClient()) << c.pipe;
    for (std::size_t at = 0; at < log.size(); at += 4096)
      ASSERT_EQ(server.Write(log.substr(at, 4096)), NO_ERROR) << c.pipe;
    server.Close();
    EXPECT_EQ(Harness::WaitExit(drain), 0) << c.pipe;
    EXPECT_EQ(Harness::Output(drain), "") << c.pipe;
  }
}

// How often the process's main thread has blocked so far (its voluntary
// context switches): for a program that waits for its pipe, once for each
// pause between its attempts and a few times while it starts; 0 once it has
// gone.
unsigned long TimesBlocked(const Harness::Child& child) {
  std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoul(line.substr(24));
  return 0;
}

// promise: pipes.wait
TEST(Drainlog, WaitsSilentlyForAPipeThatAppearsLate) {
  Harness::PipeDir dir;
  Harness::Child drain = Harness::Spawn("drainlog", {"KorvelSMTPLog"}, dir);
  // Blocked 25 times: some 5 s of pauses between attempts, well past the
  // 16th failed attempt, where viewlog writes its notice. A drainlog that
  // tried again without pausing would never get there.
  constexpr unsigned long kPauses = 25;
  auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(Harness::kLimit));
  while (TimesBlocked(drain) < kPauses && std::chrono::steady_clock::now() < limit)
    ASSERT_EQ(Harness::WaitExit(drain, 0.05), Harness::kTimedOut) << "it gave up waiting";
  ASSERT_GE(TimesBlocked(drain), kPauses) << "it never paused " << kPauses << " times";
  EXPECT_EQ(Harness::WaitExit(drain, 0), Harness::kTimedOut) << "it gave up waiting";
  EXPECT_EQ(Harness::Output(drain), "");

  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelSMTPLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  EXPECT_EQ(server.Write("2024-05-01 10:00:00 S 220 ready\r\n"), NO_ERROR);
  server.Close();
  EXPECT_EQ(Harness::WaitExit(drain), 0);
  EXPECT_EQ(Harness::Output(drain), "");
}

// promise: drainlog.busy-ends
TEST(Drainlog, EndsAtOnceSilentlyWhenThePipeIsBusy) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::PipeClient holder;
  ASSERT_EQ(holder.Open("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());

  Harness::Child drain = Harness::Spawn("drainlog", {}, dir);
  EXPECT_EQ(Harness::WaitExit(drain), 0);
  EXPECT_EQ(Harness::Output(drain), "");
  // The reader that holds the pipe keeps it.
  EXPECT_EQ(server.Write("still here\r\n"), NO_ERROR);
  EXPECT_TRUE(holder.ReadUntil("still here\r\n"));
}

// Standard output stays empty; the one line on standard error names the
// pipe as far as it fits the path.
TEST(Drainlog, ReportsANameTooLongForItsPathAndEndsWithStatus1) {
  const std::vector<std::string> cases[] = {
      {std::string(300, 'n')},
      // The blank after this word lies beyond the 256 characters of the path.
      {std::string(252, 'n'), "x"},
      // This one fits the path but is too long for a pipe.
      {std::string(249, 'n'), "x"},
  };
  const std::string report =
      "drainlog: \\PIPE\\" + std::string(249, 'n') + ": The name is too long.\n";
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.captureErrors = true;
  for (const std::vector<std::string>& args : cases) {
    Harness::Child drain = Harness::Spawn("drainlog", args, dir, options);
    EXPECT_EQ(Harness::WaitExit(drain), 1) << args[0].size();
    EXPECT_EQ(Harness::Output(drain), "") << args[0].size();
    EXPECT_EQ(Harness::ErrorOutput(drain), report) << args[0].size();
  }
}

TEST(Drainlog, ABreakStopsItAtOnceWithTheOneLineReport) {
  struct Case {
    bool served;  // reading a pipe, or still waiting for one
    int signal;
  };
  const Case cases[] = {{false, SIGINT}, {true, SIGINT}, {true, SIGQUIT}};
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    Harness::Child drain = Harness::Spawn("drainlog", {}, dir);
    if (c.served) {
      ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
      ASSERT_TRUE(server.WaitForClient());
      EXPECT_EQ(server.Write("2024-05-01 10:00:00 S 220 ready\r\n"), NO_ERROR);
    }
    ASSERT_TRUE(Harness::WaitUntilCaught(drain, c.signal));
    Harness::Kill(drain, c.signal);
    EXPECT_EQ(Harness::WaitExit(drain), 9) << c.served << " " << c.signal;
    EXPECT_EQ(Harness::Output(drain), kBreakReport) << c.served << " " << c.signal;
  }
}

// A server that no one here wrote: socat listening where the pipe lives.
TEST(Drainlog, ReadsAPipeServedBySocat) {
  std::string socat = Harness::FindProgram("socat");
  ASSERT_FALSE(socat.empty()) << "socat is not installed, so this cannot be tried";
  Harness::PipeDir dir;
  Harness::SpawnOptions options;
  options.input = Log();
  Harness::Child server = Harness::Spawn(
      socat, {"-u", "STDIN", "UNIX-LISTEN:" + dir.File("korveltranslog")}, dir, options);
  Harness::Child drain = Harness::Spawn("drainlog", {}, dir);
  EXPECT_EQ(Harness::WaitExit(drain), 0);
  EXPECT_EQ(Harness::Output(drain), "");
  // socat fails when its reader goes before the end.
  EXPECT_EQ(Harness::WaitExit(server), 0);
}

}  // namespace
