// viewlog's place in splitlog's stream: the run and line that the
// live-stream line tells and the routed lines after it, whatever pieces the
// reads cut the stream into, and the request each connect sends.
#include "viewlog/catch_up.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Live(const std::string& run, const std::string& seq) {
  return "*** LIVE FROM HERE (RUN " + run + ", LINE " + seq + ") ***\r\n";
}
const std::string kLine = "2024-05-01 10:00:00 S 250 OK\r\n";
// Lines longer than the longest live-stream line: only their ends tell
// whether they are markers.
const std::string kLongLine = "2024-05-01 10:00:00 S " + std::string(100, 'x') + " ***\r\n";
const std::string kLongMarker = "*** " + std::string(100, 'x') + " ***\r\n";

struct Case {
  const char* name;
  std::string data;
  std::string request;  // that of --catch-up on the next connect
};

const Case kCases[] = {
    {"no live-stream line", kLine + kLine, "BACKLOG 0\n"},
    {"lines before it are not counted", kLine + Live("ab", "7"), "BACKLOG ALL AFTER ab:7\n"},
    {"lines after it are", Live("ab", "7") + kLine + kLine, "BACKLOG ALL AFTER ab:9\n"},
    {"markers are not", Live("ab", "7") + "*** 3 LINES LOST HERE ***\r\n" + kLongMarker + kLine,
     "BACKLOG ALL AFTER ab:8\n"},
    {"long lines are", Live("ab", "7") + kLongLine + kLine + kLongLine,
     "BACKLOG ALL AFTER ab:10\n"},
    {"a bare LF ends a line too", Live("ab", "7") + "a\nb\n", "BACKLOG ALL AFTER ab:9\n"},
    {"an open line is not", Live("ab", "7") + kLine + "2024-05", "BACKLOG ALL AFTER ab:8\n"},
    {"a later one takes its place", Live("ab", "7") + kLine + Live("cd", "0") + kLine,
     "BACKLOG ALL AFTER cd:1\n"},
    {"its text within a line", Live("ab", "7") + "x" + Live("cd", "0"), "BACKLOG ALL AFTER ab:8\n"},
    {"a long run", Live("0123456789abcdef", "1") + Live("0123456789abcdef0", "5"),
     "BACKLOG ALL AFTER 0123456789abcdef:1\n"},
    {"the largest seq", Live("f", "18446744073709551615"),
     "BACKLOG ALL AFTER f:18446744073709551615\n"},
    {"one past it", Live("f", "18446744073709551616"), "BACKLOG 0\n"},
};

std::string RequestAfter(const std::string& data, std::size_t cut) {
  CatchUp::Place place;
  CatchUp::Begin(place);
  CatchUp::Scan(place, data.data(), cut);
  CatchUp::Scan(place, data.data() + cut, data.size() - cut);
  char out[CatchUp::kRequestSize];
  std::size_t length = CatchUp::Request(place, -1, true, out);
  return std::string(out, length);
}

TEST(CatchUp, ThePlaceIsTheSameWhereverAReadCutsTheStream) {
  for (const Case& c : kCases) {
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut)
      ASSERT_EQ(RequestAfter(c.data, cut), c.request) << c.name << ", cut at " << cut;
  }
}

}  // namespace
