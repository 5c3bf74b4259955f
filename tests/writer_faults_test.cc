// splitlog's writers when readers and the machine misbehave: a reader that
// leaves a pipe on which no line comes, and a pipe directory removed under a
// running splitlog. The real program in a private pipe directory, its
// transaction log served and its pipes read by this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/notify_socket.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using SplitlogReaders::Probes;

// A reader that leaves a quiet pipe is let go without a line to fail on: the
// next reader gets in at once and has the next line, and no line is lost on
// the way (the drop line counts only the probes that came before the first
// reader was in).
TEST(WriterFaults, AReaderThatLeavesAQuietPipeMakesRoomForTheNextAtOnce) {
  struct Case {
    const char* pipe;
    char tag;
  };
  const Case cases[] = {{"KorvelSMTPLog", 'S'}, {"KorvelPOPLog", 'P'}};
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    Harness::PipeServer server;
    Harness::Child splitlog;
    // The status that the manager is told says when the writer counts a
    // reader connected: a line routed from then on is the reader's.
    NotifySocket manager(dir.File("notify"));
    const std::string inStatus =
        std::string(c.tag == 'S' ? "SMTP " : "POP ") + SplitlogReaders::ReadersInStatus(1);
    const std::string goneInStatus = std::string(c.tag == 'S' ? "SMTP 0" : "POP 0");
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {},
                                                  {"NOTIFY_SOCKET=" + manager.name}));
    Harness::PipeClient first;
    Probes probes = SplitlogReaders::ConnectReader(server, first, c.pipe, c.tag);
    ASSERT_GT(probes.arrived, 0) << c.pipe;
    ASSERT_TRUE(manager.WaitFor(inStatus)) << AllOf(manager.received);

    // Nothing comes for the pipe from here on until the second reader is in.
    first.Close();
    Clock::time_point left = Clock::now();
    Harness::PipeClient second;
    APIRET opened = ERROR_PIPE_BUSY;
    ASSERT_TRUE(WaitUntil([&] {
      opened = second.Open(c.pipe);
      return opened != ERROR_PIPE_BUSY && opened != ERROR_PATH_NOT_FOUND;
    })) << c.pipe
        << ": the next reader was refused for 20 seconds";
    ASSERT_EQ(opened, NO_ERROR) << c.pipe;
    long inAfter = MillisecondsSince(left);
    std::printf("%s: the next reader got in %ld ms after the first left\n", c.pipe, inAfter);
    RecordProperty(std::string(c.pipe) + "_next_reader_in_ms", static_cast<int>(inAfter));

    ASSERT_TRUE(manager.WaitFor(goneInStatus)) << AllOf(manager.received);
    ASSERT_TRUE(manager.WaitFor(inStatus)) << AllOf(manager.received);
    const std::string next = std::string("2024-05-01 10:00:00 ") + c.tag + " the next line\r\n";
    ASSERT_EQ(server.Write(next), NO_ERROR);
    ASSERT_TRUE(second.ReadUntil(next)) << c.pipe;
    EXPECT_EQ(second.data, next) << c.pipe;

    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0) << c.pipe;
    // Only probes that came before the first reader was in were dropped: no
    // line was lost to a reader, so the end writes no drop line.
    EXPECT_EQ(Harness::ErrorOutput(splitlog), "") << c.pipe;
  }
}

// The processor time splitlog has used so far, in seconds, from
// /proc/PID/stat (its user and system time, the 14th and 15th fields).
double ProcessorSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n)
    if (n >= 14) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A cleaner of /tmp removes the pipe directory under a running splitlog,
// and then a reader leaves: the writer can listen nowhere any more, and
// tries again at a calm pace rather than at once and for good. Ctrl+C still
// ends splitlog in an orderly way.
TEST(WriterFaults, APipeDirectoryRemovedUnderSplitlogKeepsItCalm) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
  Harness::PipeClient reader;
  ASSERT_GT(SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S').arrived, 0);

  std::error_code error;
  std::filesystem::remove_all(dir.path, error);
  ASSERT_FALSE(error) << error.message();
  reader.Close();
  // A line as well, so that the writer learns of the reader's leaving
  // however it learns it.
  ASSERT_EQ(server.Write("2024-05-01 10:00:00 S into the void\r\n"), NO_ERROR);

  // The measure, not a wait: two seconds of splitlog's life with no reader
  // and nowhere to listen. A writer that retries at once spins a whole
  // processor.
  constexpr double kSeconds = 2;
  double before = ProcessorSeconds(splitlog.pid);
  std::map<pid_t, std::uint64_t> wokenBefore = Harness::ThreadWakeUps(splitlog.pid);
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  double used = ProcessorSeconds(splitlog.pid) - before;
  std::map<pid_t, std::uint64_t> wokenAfter = Harness::ThreadWakeUps(splitlog.pid);
  double share = used / (static_cast<double>(MillisecondsSince(start)) / 1000);
  ASSERT_GE(before, 0);
  std::printf("splitlog used %.1f %% of a processor with its pipe directory gone\n", share * 100);
  RecordProperty("processor_percent_with_the_directory_gone", static_cast<int>(share * 100));
  EXPECT_LT(share, 0.25);
  // Each failed connect is followed by a pause of 200 ms: the writer wakes
  // about 10 times in the two seconds. A loaded machine only makes it fewer;
  // a writer that does not pause wakes thousands of times, and one that
  // gives up for good not at all. The busiest thread is the writer (under
  // ThreadSanitizer its own thread wakes about as often).
  long busiest = 0;
  for (const auto& [thread, count] : wokenAfter) {
    auto earlier = wokenBefore.find(thread);
    long woken = static_cast<long>(count - (earlier != wokenBefore.end() ? earlier->second : 0));
    if (woken > busiest) busiest = woken;
  }
  std::printf("its busiest thread woke %ld times in those seconds\n", busiest);
  RecordProperty("wake_ups_with_the_directory_gone", static_cast<int>(busiest));
  EXPECT_GE(busiest, 3) << "the writer stopped trying to listen";
  EXPECT_LE(busiest, 40) << "the writer tries again without a pause";

  ASSERT_TRUE(Harness::WaitUntilCaught(splitlog, SIGINT));
  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened + kTerminated + kFinished);
}

}  // namespace
