// viewlog's copy to the journal: each line's priority, whatever pieces the
// pipe's reads cut it into. The console is stood in for by a recorder that
// puts each write's priority at the line starts it writes, as the console
// does on the journal's stream.
#include "viewlog/journal_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string rendered;
bool atLineStart = true;
int writes = 0;

void Record(const char* bytes, std::size_t count, Console::Priority priority) {
  ++writes;
  for (std::size_t i = 0; i < count; ++i) {
    if (atLineStart) rendered += std::string("<") + static_cast<char>(priority) + ">";
    rendered += bytes[i];
    atLineStart = bytes[i] == '\n';
  }
}

// The pipe's bytes in the pieces given, then its end.
std::string Copied(const std::vector<std::string>& pieces) {
  rendered.clear();
  atLineStart = true;
  writes = 0;
  JournalCopy::Copy copy;
  for (const std::string& piece : pieces)
    JournalCopy::Pass(copy, piece.data(), piece.size(), Record);
  JournalCopy::Finish(copy, Record);
  return rendered;
}

const std::string kLine = "2024-05-01 10:00:00 S 250 OK\r\n";

struct Case {
  const char* name;
  std::string data;
  std::string want;
};

const Case kCases[] = {
    {"ordinary lines", kLine + kLine, "<6>" + kLine + "<6>" + kLine},
    {"a marker", "*** 917 LINES LOST HERE ***\r\n", "<4>*** 917 LINES LOST HERE ***\r\n"},
    {"a marker of one line", "*** 1 LINE LOST HERE ***\r\n", "<4>*** 1 LINE LOST HERE ***\r\n"},
    {"the longest marker", "*** 4294967295 LINES LOST HERE ***\r\n",
     "<4>*** 4294967295 LINES LOST HERE ***\r\n"},
    {"a marker with an LF alone", "*** 5 LINES LOST HERE ***\n", "<4>*** 5 LINES LOST HERE ***\n"},
    {"a marker among lines", kLine + "*** 32 LINES LOST HERE ***\r\n" + kLine,
     "<6>" + kLine + "<4>*** 32 LINES LOST HERE ***\r\n<6>" + kLine},
    {"two markers", "*** 2 LINES LOST HERE ***\r\n*** 3 LINES LOST HERE ***\r\n",
     "<4>*** 2 LINES LOST HERE ***\r\n<4>*** 3 LINES LOST HERE ***\r\n"},
    {"more after the marker's text", "*** 917 LINES LOST HERE *** and more\r\n",
     "<6>*** 917 LINES LOST HERE *** and more\r\n"},
    {"no count", "*** LINES LOST HERE ***\r\n", "<6>*** LINES LOST HERE ***\r\n"},
    {"a count of 11 digits", "*** 12345678901 LINES LOST HERE ***\r\n",
     "<6>*** 12345678901 LINES LOST HERE ***\r\n"},
    {"the marker inside a line", "x*** 5 LINES LOST HERE ***\r\n",
     "<6>x*** 5 LINES LOST HERE ***\r\n"},
    {"a CR inside", "*** 5 LINES\r LOST HERE ***\r\n", "<6>*** 5 LINES\r LOST HERE ***\r\n"},
    {"a line that names a priority", "<3>chosen\r\n" + kLine, "<6><3>chosen\r\n<6>" + kLine},
    {"empty lines", "\r\n\n", "<6>\r\n<6>\n"},
    {"a marker's start at the end", kLine + "*** 5 LI", "<6>" + kLine + "<6>*** 5 LI"},
    {"a line without its end", "2024-05-01 10:00:00 S tail", "<6>2024-05-01 10:00:00 S tail"},
};

TEST(JournalCopy, EachLineHasItsPriorityHoweverTheReadsCutIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Copied({c.data}), c.want);
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut)
      EXPECT_EQ(Copied({c.data.substr(0, cut), c.data.substr(cut)}), c.want) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char byte : c.data) bytes.push_back(std::string(1, byte));
    EXPECT_EQ(Copied(bytes), c.want) << "a byte at a time";
  }
}

// Ordinary lines that come in one read go out in one write, as without the
// journal; a marker has one of its own.
TEST(JournalCopy, OrdinaryLinesOfOneReadGoOutInOneWrite) {
  Copied({kLine + kLine + kLine});
  EXPECT_EQ(writes, 1);
  Copied({kLine + "*** 5 LINES LOST HERE ***\r\n" + kLine + kLine});
  EXPECT_EQ(writes, 3);
}

// After the end of one pipe's data the copy begins at a line start again,
// as the closing line that follows ends any line left open.
TEST(JournalCopy, BeginsAtALineStartAfterItsEnd) {
  rendered.clear();
  atLineStart = true;
  JournalCopy::Copy copy;
  const std::string tail = "2024-05-01 10:00:00 S tail";
  JournalCopy::Pass(copy, tail.data(), tail.size(), Record);
  JournalCopy::Finish(copy, Record);
  Record("*** END OF DATA FROM PIPE ***\r\n", 31, Console::Priority::kInfo);
  const std::string marker = "*** 6 LINES LOST HERE ***\r\n";
  JournalCopy::Pass(copy, marker.data(), marker.size(), Record);
  EXPECT_EQ(rendered, "<6>" + tail + "*** END OF DATA FROM PIPE ***\r\n<4>" + marker);
}

}  // namespace
