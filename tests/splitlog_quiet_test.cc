// splitlog while no line comes: its threads sleep until a line comes or a
// reader hangs up, so a splitlog that runs for months with its pipes read
// costs nothing while the mail server is quiet, and the next reader of a
// quiet pipe still gets in at once. The real program in a private pipe
// directory; its wake-ups are read from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/harness.h"
#include "tests/notify_socket.h"
#include "tests/splitlog_readers.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace {

// What the threads of `pid` did over `seconds` of quiet: the wake-ups of the
// threads there at both ends, added up.
std::uint64_t WakeUpsOver(pid_t pid, int seconds, std::string& detail) {
  std::map<pid_t, std::uint64_t> before = Harness::ThreadWakeUps(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::map<pid_t, std::uint64_t> after = Harness::ThreadWakeUps(pid);
  std::uint64_t total = 0;
  for (const auto& [thread, count] : after) {
    auto was = before.find(thread);
    if (was == before.end()) continue;
    total += count - was->second;
    detail +=
        "thread " + std::to_string(thread) + ": " + std::to_string(count - was->second) + "\n";
  }
  return total;
}

constexpr int kQuietSeconds = 10;

// Both pipes read, no line coming, under a service manager: the threads,
// the one that would retry a notification too, are asleep the whole time.
// A writer that looked for its reader now and then would wake some 50 times
// in the ten seconds; a stray wake-up or two (a page fault, a late timer of
// the start) is no period.
TEST(SplitlogQuiet, WithReadersConnectedNoThreadWakesWhileNoLineComes) {
  if (kThreadSanitizer) GTEST_SKIP() << "the sanitizer's own thread wakes on a timer";
  Harness::PipeDir dir;
  NotifySocket manager(dir.File("notify"));
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {},
                                                {"NOTIFY_SOCKET=" + manager.name}));
  Harness::PipeClient smtp, pop;
  ASSERT_GT(SplitlogReaders::ConnectReader(server, smtp, "KorvelSMTPLog", 'S').arrived, 0);
  ASSERT_GT(SplitlogReaders::ConnectReader(server, pop, "KorvelPOPLog", 'P').arrived, 0);

  // What it sent at its start is read, as a manager reads it.
  const std::string one = SplitlogReaders::ReadersInStatus(1);
  ASSERT_TRUE(manager.WaitFor("readers: SMTP " + one + ", POP " + one)) << AllOf(manager.received);

  std::string detail;
  std::uint64_t wakeUps = WakeUpsOver(splitlog.pid, kQuietSeconds, detail);
  EXPECT_LE(wakeUps, 3u) << detail;

  // Still awake to a line and to both readers.
  const std::string smtpLine = "2024-05-01 10:00:00 S after the quiet\r\n";
  const std::string popLine = "2024-05-01 10:00:00 P after the quiet\r\n";
  ASSERT_EQ(server.Write(smtpLine + popLine), NO_ERROR);
  EXPECT_TRUE(smtp.ReadUntil(smtpLine));
  EXPECT_TRUE(pop.ReadUntil(popLine));
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

// A reader leaves a quiet pipe: the writer learns it at once and lets the
// next one in well within a second, and the lines that come then go to the
// new reader, none into the connection of the one that has gone.
TEST(SplitlogQuiet, TheNextReaderOfAQuietPipeGetsInAtOnceAndHasTheNextLine) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
  {
    Harness::PipeClient first;
    ASSERT_GT(SplitlogReaders::ConnectReader(server, first, "KorvelSMTPLog", 'S').arrived, 0);
  }
  auto left = std::chrono::steady_clock::now();
  Harness::PipeClient second;
  APIRET opened = ERROR_PIPE_BUSY;
  ASSERT_TRUE(WaitUntil([&] {
    opened = second.Open("KorvelSMTPLog");
    return opened != ERROR_PIPE_BUSY && opened != ERROR_PATH_NOT_FOUND;
  }));
  ASSERT_EQ(opened, NO_ERROR);
  EXPECT_LT(MillisecondsSince(left), 1000);

  // The reader that got in is taken once the writer has accepted it, which
  // a probe that reaches it shows.
  const std::string probe = "2024-05-01 09:59:59 S probe\r\n";
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(probe);
    return second.ReadUntil(probe, 0.02);
  }));
  const std::string lastProbe = "2024-05-01 09:59:59 S last probe\r\n";
  ASSERT_EQ(server.Write(lastProbe), NO_ERROR);
  ASSERT_TRUE(second.ReadUntil(lastProbe));
  second.data.clear();
  const std::string line = "2024-05-01 10:00:00 S for the next reader\r\n";
  ASSERT_EQ(server.Write(line), NO_ERROR);
  ASSERT_TRUE(second.ReadUntil(line));
  EXPECT_EQ(second.data, line);
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  // Only probes before a reader was taken were dropped, for want of one.
  std::string errors = Harness::ErrorOutput(splitlog);
  EXPECT_TRUE(errors.empty() ||
              errors.find(" 0 queue full, 0 write failed); POP 0 lines, 0 dropped\n") !=
                  std::string::npos)
      << errors;
}

}  // namespace
