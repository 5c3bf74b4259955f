// splitlog --backlog N: a reader that asks on connecting gets the lines it
// asked for from before its join, the LIVE line, and then every line routed
// from its join, none twice and none missing; a reader that asks nothing,
// or asks wrongly or late, gets what it got before. The real program in a
// private pipe directory, its transaction log served and its pipes read
// by clients of this process that write their request on the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

std::string Numbered(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S line %05d\r\n", n);
  return text;
}

// Lines `from` to `to` at 2,000 lines a second, the mail server's pace.
bool Feed(Harness::PipeServer& server, int from, int to) {
  for (int n = from; n <= to; n += 10) {
    std::string lines;
    for (int i = n; i <= std::min(n + 9, to); ++i) lines += Numbered(i);
    if (server.Write(lines) != NO_ERROR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a reader got, by the numbers in its lines: those before the LIVE line
// (all of them when none came), the LIVE line's run and line, those after
// it, and the loss markers with the place in `after` where each came.
struct Received {
  std::vector<int> before;
  bool live = false;
  std::string run;
  int liveLine = -1;
  std::vector<int> after;
  std::vector<std::pair<std::size_t, int>> markers;
  std::vector<std::string> others;
};

Received Parse(const std::string& data) {
  static const std::regex numbered("2024-05-01 10:00:00 S line ([0-9]+)");
  static const std::regex live(
      "\\*\\*\\* LIVE FROM HERE \\(RUN ([0-9a-f]{1,16}), LINE ([0-9]+)\\) \\*\\*\\*");
  static const std::regex marker("\\*\\*\\* ([0-9]+) LINES? LOST HERE \\*\\*\\*");
  Received got;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find("\r\n", at);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(at, end - at);
    at = end + 2;
    std::smatch match;
    std::vector<int>& lines = got.live ? got.after : got.before;
    if (std::regex_match(line, match, numbered)) {
      lines.push_back(std::stoi(match[1]));
    } else if (!got.live && std::regex_match(line, match, live)) {
      got.live = true;
      got.run = match[1];
      got.liveLine = std::stoi(match[2]);
    } else if (std::regex_match(line, match, marker)) {
      got.markers.push_back({lines.size(), std::stoi(match[1])});
    } else {
      got.others.push_back(line);
    }
  }
  return got;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> lines;
  for (int n = from; n <= to; ++n) lines.push_back(n);
  return lines;
}

constexpr int kBacklog = 200;

// What a reader asks for, and what it must get before its LIVE line, from
// its place (the LIVE line's number).
enum class Asks { kNoEarlier, kLast5, kAll, kAfterThisRun, kAfterAnotherRun, kNothing };
std::vector<int> Asked(Asks asks, int place, int after) {
  switch (asks) {
    case Asks::kLast5:
      return Range(std::max(1, place - 4), place);
    case Asks::kAll:
    case Asks::kAfterAnotherRun:
      return Range(std::max(1, place - kBacklog + 1), place);
    case Asks::kAfterThisRun:
      return Range(after + 1, place);
    case Asks::kNoEarlier:
    case Asks::kNothing:
      break;
  }
  return {};
}

struct Reader {
  const char* name;
  std::string request;  // with its line end; "" for none
  bool late;            // sent once a line has come, when its writer waits no more
  Asks asks;
};

// Three readers at once on a pipe with a backlog, round after round, each
// round's lines fed while they read: each reader's lines are checked by
// their numbers, and no reader's request changes what another gets.
TEST(SplitlogBacklog, EachReaderGetsWhatItAskedForThenEveryLineFromItsJoin) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(
      server, splitlog, dir, {"--readers", "3", "--backlog", std::to_string(kBacklog)}));
  int fed = 50;
  ASSERT_TRUE(Feed(server, 1, fed));

  std::string run;
  // The first round learns this run's id; the later ones ask after a line of it.
  auto rounds = [&run](int fed) -> std::vector<std::vector<Reader>> {
    std::string after = std::to_string(fed - 10);
    return {
        {{"BACKLOG 0", "BACKLOG 0\n", false, Asks::kNoEarlier}},
        {{"BACKLOG 5", "BACKLOG 5\r\n", false, Asks::kLast5},
         {"BACKLOG ALL", "BACKLOG ALL\n", false, Asks::kAll},
         {"asks nothing", "", false, Asks::kNothing}},
        {{"AFTER this run", "BACKLOG ALL AFTER " + run + ":" + after + "\n", false,
          Asks::kAfterThisRun},
         {"AFTER another run", "BACKLOG ALL AFTER 0123456789abcdef:7\n", false,
          Asks::kAfterAnotherRun},
         {"malformed", "BACKLOG five\n", false, Asks::kNothing}},
        {{"overlong", std::string(70, 'x'), false, Asks::kNothing},
         {"late", "BACKLOG 5\n", true, Asks::kNothing},
         {"asks nothing again", "", false, Asks::kNothing}},
    };
  };
  for (std::size_t round = 0; round < rounds(fed).size(); ++round) {
    std::vector<Reader> readers = rounds(fed)[round];
    int before = fed;
    int last = fed + 60;
    std::vector<Harness::SocketReader> sockets(readers.size());
    std::vector<std::future<bool>> reading;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const Reader& r = readers[i];
      Harness::SocketReader& socket = sockets[i];
      ASSERT_TRUE(socket.Connect("KorvelSMTPLog")) << r.name;
      if (!r.late && !r.request.empty()) {
        ASSERT_EQ(send(socket.fd, r.request.data(), r.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(r.request.size()))
            << r.name;
      }
      reading.push_back(std::async(std::launch::async, [&socket, &r, last] {
        if (r.late) {
          if (!socket.ReadUntil("\r\n")) return false;
          send(socket.fd, r.request.data(), r.request.size(), MSG_NOSIGNAL);
        }
        return socket.ReadUntil(Numbered(last));
      }));
    }
    ASSERT_TRUE(Feed(server, fed + 1, last));
    fed = last;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const Reader& r = readers[i];
      ASSERT_TRUE(reading[i].get()) << r.name << " got:\n" << sockets[i].data;
      Received got = Parse(sockets[i].data);
      EXPECT_TRUE(got.others.empty()) << r.name << ": " << got.others.front();
      EXPECT_TRUE(got.markers.empty()) << r.name;
      if (r.asks == Asks::kNothing) {
        // All lines from its join, the first one routed after the last round.
        EXPECT_FALSE(got.live) << r.name;
        ASSERT_FALSE(got.before.empty()) << r.name;
        EXPECT_GT(got.before.front(), before) << r.name;
        EXPECT_EQ(got.before, Range(got.before.front(), last)) << r.name;
        continue;
      }
      ASSERT_TRUE(got.live) << r.name << " got:\n" << sockets[i].data;
      if (run.empty()) run = got.run;
      EXPECT_EQ(got.run, run) << r.name;
      EXPECT_GE(got.liveLine, before) << r.name;
      int place = got.liveLine;
      EXPECT_EQ(got.before, Asked(r.asks, place, before - 10)) << r.name << " at line " << place;
      EXPECT_EQ(got.after, Range(place + 1, last)) << r.name << " at line " << place;
    }
  }
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
}

// A reader that asks for the whole ring and does not read: its writer is
// held in a write of the lines asked for while the ring goes round. What
// the ring lost of the lines asked for is no news; what it lost of those
// routed since the join is the reader's loss, counted and marked where it
// was lost, right after the LIVE line. The reader beside it, which asks
// nothing and reads, loses nothing.
TEST(SplitlogBacklog, AReaderThatAsksAndStallsLosesOnlyItsOwnLinesAndIsToldHowMany) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  constexpr int kRing = 300;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(
      server, splitlog, dir,
      {"--readers", "2", "--backlog", std::to_string(kRing), "--mark-drops"}));
  ASSERT_TRUE(Feed(server, 1, kRing));
  Harness::SocketReader stalled;
  ASSERT_TRUE(stalled.Connect("KorvelSMTPLog"));
  const std::string request = "BACKLOG ALL\n";
  ASSERT_EQ(send(stalled.fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  Harness::SocketReader reading;
  ASSERT_TRUE(reading.Connect("KorvelSMTPLog"));
  // Four times round the ring, far more than the kernel holds for a reader.
  constexpr int kLast = 4 * kRing;
  std::future<bool> kept =
      std::async(std::launch::async, [&reading] { return reading.ReadUntil(Numbered(kLast)); });
  ASSERT_TRUE(Feed(server, kRing + 1, kLast));
  ASSERT_TRUE(kept.get());
  Received other = Parse(reading.data);
  EXPECT_FALSE(other.live);
  ASSERT_FALSE(other.before.empty());
  EXPECT_EQ(other.before, Range(other.before.front(), kLast));

  ASSERT_TRUE(stalled.ReadUntil(Numbered(kLast))) << stalled.data;
  Received got = Parse(stalled.data);
  ASSERT_TRUE(got.live) << stalled.data;
  ASSERT_FALSE(got.before.empty());
  // From the oldest line the ring still held when the writer first looked:
  // on a loaded machine the feed may have taken the first round past it.
  EXPECT_EQ(got.before, Range(got.before.front(), got.before.back()));
  EXPECT_LT(got.before.back(), got.liveLine);
  ASSERT_EQ(got.markers.size(), 1u) << stalled.data;
  EXPECT_EQ(got.markers[0].first, 0u);
  int lost = got.markers[0].second;
  EXPECT_EQ(got.after, Range(got.liveLine + 1 + lost, kLast));

  // The counts tell the stalled reader's loss and no other, while it runs
  // and at the end.
  auto losses = [](const std::string& dropLine) {
    std::regex loss("reader [0-9]+[^:]*: ([0-9]+) lost");
    std::vector<int> counted;
    for (std::sregex_iterator i(dropLine.begin(), dropLine.end(), loss), end; i != end; ++i)
      counted.push_back(std::stoi((*i)[1]));
    std::sort(counted.begin(), counted.end());
    return counted;
  };
  std::string asked = SplitlogReaders::AskForCounts(splitlog);
  EXPECT_EQ(losses(asked), (std::vector<int>{0, lost})) << asked;
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  std::string errors = Harness::ErrorOutput(splitlog);
  // The line at the end is the last one.
  std::size_t end = errors.rfind('\n', errors.size() - 2);
  EXPECT_EQ(losses(errors.substr(end == std::string::npos ? 0 : end + 1)),
            (std::vector<int>{0, lost}))
      << errors;
}

// The option's bounds, refused as the other options' are: status 2, what is
// wrong and the usage line on standard error, before any pipe is made.
TEST(SplitlogBacklog, ABacklogOutside0To1000IsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const Case cases[] = {
      {{"--backlog", "1001"}, "--backlog takes a number from 0 to 1000, not '1001'"},
      {{"--backlog", "-1"}, "--backlog takes a number from 0 to 1000, not '-1'"},
      {{"--backlog=ALL"}, "--backlog takes a number from 0 to 1000, not 'ALL'"},
      {{"--backlog"}, "--backlog wants a number of lines from 0 to 1000"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) SplitlogReaders::ExpectRefused(dir, c.args, c.what);
}

}  // namespace
