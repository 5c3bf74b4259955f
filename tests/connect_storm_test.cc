// A storm of connects on a pipe of splitlog --readers 2: a client connects
// to the SMTP pipe and closes at once, over and over (connect_storm), so one
// instance takes a reader and lets it go thousands of times a second, while
// viewlog reads the other steadily. The log is written as a mail server
// writes it: each line at its time, and the lines that fell due while a
// write was held go out together in the next. Counted by the numbers in the
// lines, viewlog must get every line, whole and in order.
//
// The suite runs it once: one client for 2 s beside 1,000 lines a second.
// scripts/soak runs it again and again at a higher rate, with
// KORVEL_STORM_RATE (lines a second), KORVEL_STORM_SECONDS and
// KORVEL_STORM_CLIENTS; each run prints its figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDefaultRate = 1000;  // lines a second
constexpr int kDefaultSeconds = 2;
constexpr int kDefaultClients = 1;
// Enough to show a storm even under a sanitizer, which slows the writer
// that takes the storm's connections many times over.
constexpr unsigned long kFewestConnections = 100;

int Setting(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::atoi(value) : otherwise;
}

std::string Numbered(int n) {
  char line[64];
  std::snprintf(line, sizeof line, "2024-05-01 10:00:00 S storm %06d\r\n", n);
  return line;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Feeds `line` until the file that viewlog's console goes to shows it: lines
// that come before splitlog's writer has taken viewlog are dropped, as they
// should be.
bool FeedUntilShown(Harness::Child& feedlog, const std::string& console, const std::string& line) {
  Clock::time_point limit = Clock::now() + milliseconds(static_cast<int>(Harness::kLimit * 1000));
  while (Clock::now() < limit) {
    if (!Harness::WriteInput(feedlog, line)) return false;
    for (int look = 0; look < 20; ++look) {
      if (ReadFile(console).find(ConsoleText::OnConsole(line)) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return false;
}

// Lines 1 to `count` at `rate` a second on a clock of their own: a write
// carries every line that has fallen due, so a write that splitlog held
// up is followed by a burst.
bool FeedOnTheClock(Harness::Child& feedlog, int count, int rate) {
  Clock::time_point start = Clock::now();
  for (int sent = 0; sent < count;) {
    auto due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
    std::string lines;
    for (; sent < count && sent < static_cast<int>(due) + 1; ++sent) lines += Numbered(sent + 1);
    if (!Harness::WriteInput(feedlog, lines)) return false;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(sent) / rate));
  }
  return true;
}

// What viewlog got of lines 1 to `count`: faults name a line cut or out of
// order; `lost` is every line of them that did not arrive.
struct Delivery {
  int got = 0;
  int lost = 0;
  std::vector<std::string> faults;
};

Delivery CountLines(const std::string& console, int count) {
  Delivery delivery;
  const std::string mark = " S storm ";
  int last = 0;
  for (std::size_t at = console.find(mark); at != std::string::npos;
       at = console.find(mark, at + mark.size())) {
    std::size_t start = console.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = console.find('\n', at);
    std::string line = console.substr(start, end == std::string::npos ? end : end + 1 - start);
    int n = std::atoi(line.c_str() + (at - start) + mark.size());
    if (line != ConsoleText::OnConsole(Numbered(n))) {
      delivery.faults.push_back("not a whole line: " + testing::PrintToString(line));
    } else if (n <= last || n > count) {
      delivery.faults.push_back("out of order: " + std::to_string(n) + " after " +
                                std::to_string(last));
    } else {
      ++delivery.got;
      last = n;
    }
  }
  delivery.lost = count - delivery.got;
  return delivery;
}

TEST(ConnectStorm, CostsASteadyReaderNoLine) {
  const int rate = Setting("KORVEL_STORM_RATE", kDefaultRate);
  const int seconds = Setting("KORVEL_STORM_SECONDS", kDefaultSeconds);
  const int clients = Setting("KORVEL_STORM_CLIENTS", kDefaultClients);
  const int count = rate * seconds;
  ASSERT_GT(count, 0);
  ASSERT_GT(clients, 0);

  Harness::PipeDir dir;
  Harness::SpawnOptions feedOptions;
  feedOptions.inputPipe = true;
  // The test keeps the clock, so feedlog passes each write on at once.
  Harness::Child feedlog = Harness::Spawn("feedlog", {"--full-speed"}, dir, feedOptions);
  Harness::Child splitlog = Harness::Spawn("splitlog", {"--readers", "2"}, dir);
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, ConsoleText::kOpened));

  // viewlog's console is a file, which never holds it up.
  const std::string console = dir.File("viewlog console");
  int consoleFd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(consoleFd, 0);
  Harness::SpawnOptions viewOptions;
  viewOptions.outputFd = consoleFd;
  Harness::Child viewlog = Harness::Spawn("viewlog", {"KorvelSMTPLog"}, dir, viewOptions);
  close(consoleFd);
  ASSERT_TRUE(FeedUntilShown(feedlog, console, "2024-05-01 09:59:59 S probe\r\n"));

  std::vector<Harness::Child> storms;
  Harness::SpawnOptions stormOptions;
  stormOptions.inputPipe = true;
  for (int i = 0; i < clients; ++i) {
    storms.push_back(Harness::Spawn(CONNECT_STORM, {"KorvelSMTPLog"}, dir, stormOptions));
    ASSERT_TRUE(Harness::WaitForOutput(storms.back(), "storming\n")) << "no connection was taken";
  }

  ASSERT_TRUE(FeedOnTheClock(feedlog, count, rate));
  // Once the line after them shows, every line has been sent or dropped.
  ASSERT_TRUE(FeedUntilShown(feedlog, console, "2024-05-01 10:00:01 S after the storm\r\n"));
  unsigned long connections = 0;
  for (Harness::Child& storm : storms) {
    Harness::CloseInput(storm);
    EXPECT_EQ(Harness::WaitExit(storm), 0);
    unsigned long taken = 0;
    EXPECT_EQ(std::sscanf(Harness::Output(storm).c_str(), "storming\n%lu connections", &taken), 1);
    connections += taken;
  }
  Harness::CloseInput(feedlog);
  EXPECT_EQ(Harness::WaitExit(feedlog), 0);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);

  Delivery delivery = CountLines(ReadFile(console), count);
  std::printf("storm: %d lines at %d a second, %d storming client(s), %lu connections: %d lost\n",
              count, rate, clients, connections, delivery.lost);
  for (const std::string& fault : delivery.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(delivery.lost, 0) << "lines lost by the steady reader";
  EXPECT_GE(connections, kFewestConnections) << "too small a storm";
}

}  // namespace
