// A restart of splitlog under load, as an administrator's `systemctl restart`
// meets it: the mail server's log comes from `tail -F | feedlog`, in bursts,
// while splitlog --backlog is stopped and started again twice with a pause
// between, and `viewlog --follow --catch-up` reads the SMTP pipe throughout.
// Every SMTP line must reach the viewer once and in order: the lines held
// while splitlog was down come as the new run starts, before the viewer has
// found its pipe again, and the new run's backlog gives them to it.
//
// KORVEL_RESTART_LINES, KORVEL_RESTART_RATE and KORVEL_RESTART_FEED_RATE (the
// pace within a burst) change the size and the pace (scripts/soak restart
// runs it ten times, bigger).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

int FromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string SmtpLine(int seq) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S seq %06d\n", seq);
  return text;
}

// The sequence numbers of the SMTP lines in what the viewer wrote, in the
// order they came; splitlog's own lines and viewlog's notices have none.
std::vector<int> SequenceNumbers(const std::string& output) {
  std::vector<int> seqs;
  const std::string mark = " S seq ";
  for (std::size_t at = output.find(mark); at != std::string::npos;
       at = output.find(mark, at + 1)) {
    seqs.push_back(std::atoi(output.c_str() + at + mark.size()));
  }
  return seqs;
}

// What went wrong with `seqs` against 0 .. count-1, each once and in order:
// empty when nothing did.
std::string Faults(const std::vector<int>& seqs, int count) {
  std::vector<int> seen(count, 0);
  int outOfOrder = 0, previous = -1;
  for (int seq : seqs) {
    if (seq < 0 || seq >= count) return "a line that was never sent: " + std::to_string(seq);
    ++seen[seq];
    if (seq <= previous) ++outOfOrder;
    previous = seq;
  }
  int lost = 0, twice = 0, firstLost = -1;
  for (int i = 0; i < count; ++i) {
    if (seen[i] == 0 && firstLost < 0) firstLost = i;
    lost += seen[i] == 0;
    twice += seen[i] > 1;
  }
  if (lost == 0 && twice == 0 && outOfOrder == 0) return "";
  return std::to_string(lost) + " lost (the first " + std::to_string(firstLost) + "), " +
         std::to_string(twice) + " more than once, " + std::to_string(outOfOrder) +
         " out of order, of " + std::to_string(count);
}

TEST(Restart, ACatchingUpViewerGetsEveryLineOnceAcrossTwoRestartsOfSplitlog) {
  const int count = FromEnvironment("KORVEL_RESTART_LINES", 3000);
  const int rate = FromEnvironment("KORVEL_RESTART_RATE", 1500);
  Harness::PipeDir dir;

  // The mail server: a log file that grows, followed by tail -F into feedlog.
  const std::string file = dir.File("live.log");
  std::ofstream(file).close();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Harness::SpawnOptions tailOptions;
  tailOptions.outputFd = ends[1];
  Harness::Child tail = Harness::Spawn("tail", {"-n", "+1", "-F", file}, dir, tailOptions);
  Harness::SpawnOptions feedOptions;
  feedOptions.inputFd = ends[0];
  feedOptions.captureErrors = true;
  // feedlog passes each burst on at once, as a server writes what it held
  // while splitlog was down, so that lines wait in splitlog's input when it
  // is stopped.
  const std::string burstRate = std::to_string(FromEnvironment("KORVEL_RESTART_FEED_RATE", 50000));
  Harness::Child feed = Harness::Spawn("feedlog", {"--rate", burstRate}, dir, feedOptions);
  close(ends[0]);
  close(ends[1]);
  ASSERT_GT(tail.pid, 0);
  ASSERT_GT(feed.pid, 0);

  const std::vector<std::string> splitlogArgs = {"--backlog", "1000"};
  Harness::SpawnOptions quiet;
  quiet.captureErrors = true;
  Harness::Child splitlog = Harness::Spawn("splitlog", splitlogArgs, dir, quiet);
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, ConsoleText::kOpened));
  // The viewer writes to a file, as the recorder writes to the journal, so
  // that it never waits for this test: a viewer that stalls is another test.
  const std::string kept = dir.File("viewer.out");
  int keptFd = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(keptFd, 0);
  Harness::SpawnOptions toFile = quiet;
  toFile.outputFd = keptFd;
  Harness::Child viewer =
      Harness::Spawn("viewlog", {"--follow", "--catch-up", "-q", "KorvelSMTPLog"}, dir, toFile);
  close(keptFd);
  auto output = [&] {
    std::ifstream in(kept, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The viewer is in before the first line: it has the run's LIVE line.
  ASSERT_TRUE(
      WaitUntil([&] { return output().find("*** LIVE FROM HERE (RUN ") != std::string::npos; }));

  // The server writes bursts of 50 lines (and a line of its own between
  // them) at `rate` lines a second on average, whatever splitlog does.
  std::atomic<int> written{0};
  std::atomic<bool> stopServer{false};
  std::thread server([&] {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    const int burst = 50;
    auto next = std::chrono::steady_clock::now();
    for (int seq = 0; seq < count && !stopServer;) {
      std::string text;
      for (int i = 0; i < burst && seq < count; ++i) text += SmtpLine(seq++);
      text += "2024-05-01 10:00:00 - a line of the server's own\n";
      out << text;
      out.flush();
      written = seq;
      next += std::chrono::microseconds(1000000LL * burst / rate);
      std::this_thread::sleep_until(next);
    }
  });
  // An assertion that ends the test early stops the server first.
  struct StopsServer {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopsServer() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } stopsServer{stopServer, server};

  // Two restarts, a third and two thirds of the way through, with the pause
  // of a quick `systemctl restart`.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    int at = count * restart / 3;
    // Once the viewer is in this run and has its lines so far, however slow
    // the machine (or a sanitizer) makes the programs: a run that ends before
    // the viewer has found it is a longer outage than a restart.
    const std::string reached = SmtpLine(at - 1).substr(0, 32);
    ASSERT_TRUE(
        WaitUntil([&] { return written >= at && output().find(reached) != std::string::npos; }));
    Harness::Kill(splitlog, SIGTERM);
    ASSERT_NE(Harness::WaitExit(splitlog), Harness::kTimedOut) << Harness::Output(splitlog);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    splitlog = Harness::Spawn("splitlog", splitlogArgs, dir, quiet);
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, ConsoleText::kOpened));
  }
  server.join();

  // Every line came once the last one has.
  const std::string last = SmtpLine(count - 1).substr(0, 32);
  bool ended = WaitUntil([&] { return output().find(last) != std::string::npos; });
  const std::string got = output();
  const std::string faults = Faults(SequenceNumbers(got), count);
  EXPECT_TRUE(ended) << "the last line never came: " << faults;
  EXPECT_EQ(faults, "");
  std::printf("restart: %d lines, %zu got by the viewer: %s\n", count, SequenceNumbers(got).size(),
              faults.empty() ? "none lost, none twice" : faults.c_str());

  Harness::Break(viewer);
  Harness::WaitExit(viewer);
  Harness::Kill(splitlog, SIGTERM);
  Harness::WaitExit(splitlog);
  Harness::Kill(tail, SIGTERM);
  Harness::WaitExit(tail);
  Harness::WaitExit(feed);
}

}  // namespace
