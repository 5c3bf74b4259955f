// splitlog --mark-drops: a reader that lost lines is told how many, in one
// line of splitlog's own before the next line it gets. The real program in a
// private pipe directory, its transaction log served and its pipe read by a
// reader of its socket that stops and reads again.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::OnConsole;
using SplitlogReaders::Occurrences;

std::string Numbered(const char* what, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S %s %05d\r\n", what, n);
  return text;
}

const std::regex kMarker(R"(\*\*\* ([0-9]+) LINES? LOST HERE \*\*\*\r\n)");

std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(data.substr(at, end + 2 - at));
    at = end + 2;
  }
  return lines;
}

// A reader takes the pipe, stops reading while a burst comes, and reads
// again: before the first line after each gap it is told how many lines it
// did not get there, exactly, and nowhere else; the drop line counts the
// same in all.
// promise: splitlog.marker
TEST(SplitlogMarkDrops, TheMarkerCountsTheLinesTheReaderDidNotGet) {
  for (const char* readers : {"1", "2"}) {
    SCOPED_TRACE(std::string("--readers ") + readers);
    Harness::PipeDir dir;
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir,
                                                  {"--mark-drops", "--readers", readers}));
    Harness::SocketReader reader;
    ASSERT_TRUE(reader.Connect("KorvelSMTPLog"));
    int probes = 0;
    ASSERT_TRUE(WaitUntil([&] {
      server.Write(Numbered("probe", ++probes));
      return reader.ReadUntil("probe", 0.02);
    }));
    ASSERT_TRUE(reader.ReadUntil(Numbered("probe", probes)));
    reader.data.clear();

    // The burst, all routed while the reader does not read.
    constexpr int kBurst = 300;
    std::string burst;
    for (int n = 1; n <= kBurst; ++n) burst += Numbered("burst", n);
    const std::string routed = "2024-05-01 10:00:01 - the burst is routed\r\n";
    ASSERT_EQ(server.Write(burst + routed), NO_ERROR);
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(routed)));

    // It reads again; lines come one at a time until one reaches it.
    int after = 0;
    ASSERT_TRUE(WaitUntil([&] {
      server.Write(Numbered("after", ++after));
      return reader.ReadUntil(Numbered("after", after), 0.02);
    }));
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    reader.ReadUntil("never comes");

    // Each gap in the numbering has a marker just before the line after
    // it, which counts exactly the lines missing there; no other line has
    // one. The burst's lines and then those after it count as one row.
    int previous = 0;
    int pending = 0;
    int markers = 0;
    int markerTotal = 0;
    int got = 0;
    for (const std::string& line : Lines(reader.data)) {
      std::smatch match;
      if (std::regex_match(line, match, kMarker)) {
        EXPECT_EQ(pending, 0) << "two markers in a row";
        pending = std::stoi(match[1]);
        ++markers;
        markerTotal += pending;
        continue;
      }
      int place = std::stoi(line.substr(line.size() - 7));
      if (line.find("after") != std::string::npos) place += kBurst;
      EXPECT_EQ(place - previous - 1, pending) << line;
      previous = place;
      pending = 0;
      ++got;
    }
    EXPECT_GE(markers, 1);
    EXPECT_EQ(previous, kBurst + after);
    EXPECT_EQ(markerTotal, kBurst + after - got);

    // The reader's own count, for the pipe with one reader, in brackets
    // with several.
    std::string errors = Harness::ErrorOutput(splitlog);
    std::string lost = " " + std::to_string(markerTotal) + " queue full, 0 write failed)";
    if (readers != std::string("1")) lost = " lost (" + lost.substr(1);
    EXPECT_NE(errors.find(lost), std::string::npos) << errors;
  }
}

// With two readers, one that lost lines leaves and another takes its place
// while the other reader stays: what the one before lost is no news to the
// newcomer, which gets its lines with no marker.
TEST(SplitlogMarkDrops, AReaderInThePlaceOfOneThatLostLinesGetsNoMarker) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(
      SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--mark-drops", "--readers", "2"}));
  Harness::PipeClient staying;
  ASSERT_GT(SplitlogReaders::ConnectReader(server, staying, "KorvelSMTPLog", 'S').arrived, 0);
  Harness::SocketReader losing;
  ASSERT_TRUE(losing.Connect("KorvelSMTPLog"));
  int probes = 0;
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(Numbered("probe", ++probes));
    return losing.ReadUntil("probe", 0.02);
  }));

  // The losing reader reads no more: lines at the pace of the one that stays
  // fill what the kernel holds for it and its queue, and the rest it loses.
  constexpr int kLines = 200;
  for (int n = 1; n <= kLines; n += 20) {
    std::string piece;
    for (int i = n; i < n + 20; ++i) piece += Numbered("line", i);
    ASSERT_EQ(server.Write(piece), NO_ERROR);
    ASSERT_TRUE(staying.ReadUntil(Numbered("line", n + 19)));
  }
  losing.Close();

  // The newcomer gets in once the writer has seen the other go.
  Harness::PipeClient joining;
  ASSERT_TRUE(WaitUntil([&] {
    server.Write(Numbered("probe", ++probes));
    if (joining.open) return joining.ReadUntil("probe", 0.02);
    joining.Open("KorvelSMTPLog");
    return false;
  }));
  std::string after;
  for (int n = 1; n <= 40; n += 20) {
    std::string piece;
    for (int i = n; i < n + 20; ++i) piece += Numbered("after", i);
    after += piece;
    ASSERT_EQ(server.Write(piece), NO_ERROR);
    ASSERT_TRUE(joining.ReadUntil(Numbered("after", n + 19)));
    ASSERT_TRUE(staying.ReadUntil(Numbered("after", n + 19)));
  }
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Occurrences(joining.data, "LOST HERE"), 0u) << joining.data;
  EXPECT_EQ(joining.data.substr(joining.data.size() - after.size()), after);
  // The one before did lose lines, and the one that stayed none.
  std::string errors = Harness::ErrorOutput(splitlog);
  EXPECT_TRUE(std::regex_search(errors, std::regex(R"(reader [12] \([^)]*\): [1-9][0-9]* lost)")))
      << errors;
  EXPECT_EQ(Occurrences(staying.data, "LOST HERE"), 0u);
}

// A reader that keeps up loses nothing and gets no marker: exactly the
// lines, as without the option.
TEST(SplitlogMarkDrops, AReaderThatLosesNothingGetsExactlyTheLines) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, {"--mark-drops"}));
  Harness::PipeClient reader;
  ASSERT_GT(SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S').arrived, 0);
  std::string all;
  for (int n = 1; n <= 200; n += 20) {
    std::string piece;
    for (int i = n; i < n + 20; ++i) piece += Numbered("line", i);
    all += piece;
    ASSERT_EQ(server.Write(piece), NO_ERROR);
    ASSERT_TRUE(reader.ReadUntil(Numbered("line", n + 19)));
  }
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  ASSERT_TRUE(reader.ReadToEnd());
  EXPECT_EQ(reader.data, all);
  EXPECT_EQ(Occurrences(reader.data, "LOST HERE"), 0u);
}

// Checks one reader's stream against the lines 1 to `total` sent to it:
// every gap in the numbering, the one after its last line included, is told
// by one marker in its place that counts it exactly, each on a line of its
// own; no marker comes without a gap. Gives the number of markers.
int ExpectEveryGapMarked(const std::string& data, int total) {
  int previous = 0;
  int pending = 0;
  int markers = 0;
  for (const std::string& line : Lines(data)) {
    std::smatch match;
    if (std::regex_match(line, match, kMarker)) {
      EXPECT_EQ(pending, 0) << "two markers in a row";
      pending = std::stoi(match[1]);
      EXPECT_GT(pending, 0);
      ++markers;
      continue;
    }
    std::size_t number = line.find(" seq ");
    if (number == std::string::npos) {
      ADD_FAILURE() << "neither a line nor a marker: " << line;
      continue;
    }
    int place = std::stoi(line.substr(number + 5));
    EXPECT_EQ(place - previous - 1, pending) << "the gap before " << line;
    previous = place;
    pending = 0;
  }
  EXPECT_EQ(total - previous, pending) << "the gap after the last line, " << previous;
  EXPECT_EQ(data.size() >= 2 ? data.substr(data.size() - 2) : data, "\r\n");
  return markers;
}

// The shapes a loss can take. The stalled reader takes nothing while a
// burst is routed, so that it loses lines for certain; what follows the
// loss is silence, the end of the data, or more lines.
enum class After { kSilence, kEnd, kMoreLines };
struct LossShape {
  const char* name;
  const char* readers;
  bool keeper;  // a second reader that reads all along
  std::size_t lineLength;
  After after;
};

// `n` as a line of `length` characters with its CR LF.
std::string Sequenced(int n, std::size_t length) {
  char head[64];
  std::snprintf(head, sizeof head, "2024-05-01 10:00:00 S seq %05d ", n);
  std::string line = head;
  line.resize(length - 2, 'x');
  return line + "\r\n";
}

TEST(SplitlogMarkDrops, EveryGapIsMarkedWhateverFollowsTheLoss) {
  const LossShape shapes[] = {
      {"a burst then silence", "1", false, 40, After::kSilence},
      {"a burst then the end of the data", "1", false, 40, After::kEnd},
      {"a loss between two lines", "1", false, 40, After::kMoreLines},
      {"a loss while another reader keeps up", "2", true, 40, After::kSilence},
      {"a loss after 128-character lines", "1", false, 128, After::kSilence},
  };
  constexpr int kBurst = 200;
  constexpr int kMore = 10;
  for (const LossShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Harness::PipeDir dir;
    Harness::PipeServer server;
    Harness::Child splitlog;
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir,
                                                  {"--mark-drops", "--readers", shape.readers}));
    Harness::SocketReader stalled;
    Harness::SocketReader keeper;
    ASSERT_TRUE(stalled.Connect("KorvelSMTPLog"));
    if (shape.keeper) {
      ASSERT_TRUE(keeper.Connect("KorvelSMTPLog"));
    }
    // Each reader is taken once a probe reaches it.
    int probes = 0;
    for (Harness::SocketReader* reader : {&stalled, &keeper}) {
      if (reader->fd < 0) continue;
      ASSERT_TRUE(WaitUntil([&] {
        server.Write(Numbered("probe", ++probes));
        return reader->ReadUntil("probe", 0.02);
      }));
    }
    const std::string lastProbe = Numbered("probe", ++probes);
    ASSERT_EQ(server.Write(lastProbe), NO_ERROR);
    ASSERT_TRUE(stalled.ReadUntil(lastProbe));
    stalled.data.clear();
    std::thread keeping;
    if (shape.keeper) {
      ASSERT_TRUE(keeper.ReadUntil(lastProbe));
      keeper.data.clear();
      keeping = std::thread([&] { keeper.ReadUntil("never comes"); });
    }

    std::string burst;
    for (int n = 1; n <= kBurst; ++n) burst += Sequenced(n, shape.lineLength);
    const std::string routed = "2024-05-01 10:00:01 - the burst is routed\r\n";
    ASSERT_EQ(server.Write(burst + routed), NO_ERROR);
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(routed)));

    int total = kBurst;
    if (shape.after == After::kSilence) {
      // Nothing more is routed: the marker must come on its own.
      EXPECT_TRUE(stalled.ReadUntil(" LOST HERE ***\r\n")) << stalled.data.size();
    } else if (shape.after == After::kMoreLines) {
      std::string more;
      for (int n = kBurst + 1; n <= kBurst + kMore; ++n) more += Sequenced(n, shape.lineLength);
      ASSERT_TRUE(stalled.ReadUntil(Sequenced(1, shape.lineLength)));
      ASSERT_EQ(server.Write(more), NO_ERROR);
      EXPECT_TRUE(stalled.ReadUntil(Sequenced(kBurst + kMore, shape.lineLength)));
      total += kMore;
    }
    server.Close();
    stalled.ReadUntil("never comes");
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    if (keeping.joinable()) keeping.join();

    EXPECT_GE(ExpectEveryGapMarked(stalled.data, total), 1);
    if (shape.keeper) {
      SCOPED_TRACE("the reader that keeps up");
      ExpectEveryGapMarked(keeper.data, total);
    }
  }
}

}  // namespace
