// viewlog's command line, typed as a user types it: each case runs the probe
// (viewlog's start-up and ParseCommandLine over a recording terminal) through
// the shell, which splits and unquotes the words as it does for viewlog.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace {

struct Case {
  std::string arguments;  // as typed after the program's name
  std::string path;
  std::string size;  // "<rows>x<cols>", or "unchanged" when none is asked for
};

std::string Expected(const Case& c) {
  std::string title = ("Reading from " + c.path).substr(0, 255);
  // The process poses as a window program only inside the title module, and
  // is the text-mode program it was started as again afterwards.
  return "path=" + c.path + "\nsize=" + c.size + "\ntitle=" + title + "\ntype=2\n";
}

TEST(ViewlogCommandLine, PathSizeAndTitle) {
  const std::string longName(300, 'a');
  const std::string longDigits(300, '1');
  const std::string fullName(250, 'b');
  const Case cases[] = {
      {"", "\\PIPE\\KorvelSMTPLog", "25x80"},
      {"'   ' '\t\t'", "\\PIPE\\KorvelSMTPLog", "25x80"},
      {"KorvelPOPLog", "\\PIPE\\KorvelPOPLog", "25x80"},
      {"KorvelPOPLog 50", "\\PIPE\\KorvelPOPLog", "50x80"},
      {"KorvelPOPLog  \t 43\t\t  132", "\\PIPE\\KorvelPOPLog", "43x132"},
      {"\"KorvelPOPLog 43 132\"", "\\PIPE\\KorvelPOPLog", "43x132"},
      {"KorvelPOPLog x 60", "\\PIPE\\KorvelPOPLog", "25x80"},
      {"KorvelPOPLog 50x60", "\\PIPE\\KorvelPOPLog", "50x80"},
      {"30", "\\PIPE\\30", "25x80"},
      // A name written as a path, in any case, is the whole path; only a
      // word that begins with the whole prefix is one.
      {"'\\PIPE\\KorvelPOPLog' 50", "\\PIPE\\KorvelPOPLog", "50x80"},
      {"'\\pipe\\korvelpoplog'", "\\pipe\\korvelpoplog", "25x80"},
      {"'\\PIPE'", "\\PIPE\\\\PIPE", "25x80"},
      {"'x\\PIPE\\KorvelPOPLog'", "\\PIPE\\x\\PIPE\\KorvelPOPLog", "25x80"},
      {"'\\PIPE\\" + longName + "'", "\\PIPE\\" + longName.substr(0, 249), "25x80"},
      // A size no console can have is not asked for; a number beyond 32
      // bits must not wrap round to a small one (2^32 + 50 is not 50).
      {"KorvelPOPLog 0 132", "\\PIPE\\KorvelPOPLog", "unchanged"},
      {"KorvelPOPLog 50 70000", "\\PIPE\\KorvelPOPLog", "unchanged"},
      {"KorvelPOPLog 4294967346", "\\PIPE\\KorvelPOPLog", "unchanged"},
      // A name too long for the path is cut at 255 characters, nothing more
      // is written, and the numbers after it are still read.
      {fullName + " 50", "\\PIPE\\" + fullName.substr(0, 249), "50x80"},
      // A name that fills the whole argument text leaves no numbers to read,
      // not even its own digits.
      {longName, "\\PIPE\\" + longName.substr(0, 249), "25x80"},
      {longDigits, "\\PIPE\\" + longDigits.substr(0, 249), "25x80"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) {
    Harness::Child probe =
        Harness::Spawn("/bin/sh", {"-c", "\"$0\" " + c.arguments, VIEWLOG_PARSE_PROBE}, dir);
    EXPECT_EQ(Harness::WaitExit(probe), 0) << c.arguments;
    EXPECT_EQ(probe.output, Expected(c)) << c.arguments;
  }
}

}  // namespace
