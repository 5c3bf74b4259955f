// splitlog --mark-drops: a reader that lost lines is told how many, in one
// line of splitlog's own before the next line it gets. The real program in a
// private pipe directory, its transaction log served and its pipe read by a
// reader of its socket that stops and reads again.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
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
  EXPECT_TRUE(std::regex_search(errors, std::regex(R"(reader [12]: [1-9][0-9]* lost)"))) << errors;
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

}  // namespace
