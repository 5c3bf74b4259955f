#include "platform/usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Found = Usage::Found;

const Usage::Option kOptions[] = {{"--raw", nullptr},
                                  {"--rate", "a number"},
                                  {"--quiet", nullptr, "-q"},
                                  {"--lines", "a count of lines", "-n"}};
const Usage::Texts kTexts = {"prog", "Usage: prog [--raw] [--rate N] [NAME]\nMore help.\n",
                             "prog 1.0\n"};

// One step of the reader: what it found, and for one of the program's own
// options which one and its value.
struct Step {
  Found found;
  std::string option = "";
  std::optional<std::string> value = std::nullopt;
};

bool operator==(const Step& a, const Step& b) {
  return a.found == b.found && a.option == b.option && a.value == b.value;
}

std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "{" << static_cast<int>(s.found) << " " << s.option << " "
             << s.value.value_or("(none)") << "}";
}

struct Reading {
  std::vector<Step> steps;
  int next;  // where the words after the options begin
};

// Reads the options of `words` (after the program's name) to their end or to
// the first word that ends the program.
Reading ReadAll(std::vector<std::string> words) {
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Usage::OptionReader reader = Usage::StartReading(static_cast<int>(words.size()), argv.data(),
                                                   kOptions, sizeof kOptions / sizeof kOptions[0]);
  Reading run;
  for (;;) {
    Found found = Usage::ReadOption(reader);
    Step step{found};
    if (found == Found::kOption) {
      step.option = kOptions[reader.index].name;
      if (reader.value != nullptr) step.value = reader.value;
    }
    run.steps.push_back(step);
    if (found != Found::kOption) break;
  }
  run.next = reader.next;
  return run;
}

TEST(Usage, ReadsTheOptionsInEveryForm) {
  struct Case {
    std::vector<std::string> words;
    std::vector<Step> steps;
    int next;  // for kEnd only
  };
  const Case cases[] = {
      {{}, {{Found::kEnd}}, 1},
      {{"name"}, {{Found::kEnd}}, 1},
      {{"-"}, {{Found::kEnd}}, 1},
      {{"--raw", "name"}, {{Found::kOption, "--raw"}, {Found::kEnd}}, 2},
      {{"--rate", "5", "name"}, {{Found::kOption, "--rate", "5"}, {Found::kEnd}}, 3},
      {{"--rate=5", "name"}, {{Found::kOption, "--rate", "5"}, {Found::kEnd}}, 2},
      {{"--rate="}, {{Found::kOption, "--rate", ""}, {Found::kEnd}}, 2},
      {{"--rate=a=b"}, {{Found::kOption, "--rate", "a=b"}, {Found::kEnd}}, 2},
      // The word after an option that takes a value is its value, dash or not.
      {{"--rate", "-5"}, {{Found::kOption, "--rate", "-5"}, {Found::kEnd}}, 3},
      {{"--rate", "--"}, {{Found::kOption, "--rate", "--"}, {Found::kEnd}}, 3},
      {{"--raw", "--rate", "2", "--raw"},
       {{Found::kOption, "--raw"},
        {Found::kOption, "--rate", "2"},
        {Found::kOption, "--raw"},
        {Found::kEnd}},
       5},
      // "--" ends the options, so what follows may begin with a dash.
      {{"--", "-h"}, {{Found::kEnd}}, 2},
      {{"--raw", "--", "--raw"}, {{Found::kOption, "--raw"}, {Found::kEnd}}, 3},
      // A short form is the option itself, a word of its own.
      {{"-q", "name"}, {{Found::kOption, "--quiet"}, {Found::kEnd}}, 2},
      {{"--quiet", "-q"},
       {{Found::kOption, "--quiet"}, {Found::kOption, "--quiet"}, {Found::kEnd}},
       3},
      {{"--", "-q"}, {{Found::kEnd}}, 2},
      // A short form that takes a value has it in the next word or in its own.
      {{"-n", "20", "name"}, {{Found::kOption, "--lines", "20"}, {Found::kEnd}}, 3},
      {{"-n20", "name"}, {{Found::kOption, "--lines", "20"}, {Found::kEnd}}, 2},
      {{"-n", "-q"}, {{Found::kOption, "--lines", "-q"}, {Found::kEnd}}, 3},
      {{"-n", ""}, {{Found::kOption, "--lines", ""}, {Found::kEnd}}, 3},
      {{"-n=5"}, {{Found::kOption, "--lines", "=5"}, {Found::kEnd}}, 2},
      {{"-n-q"}, {{Found::kOption, "--lines", "-q"}, {Found::kEnd}}, 2},
      {{"-q", "-n5", "-q"},
       {{Found::kOption, "--quiet"},
        {Found::kOption, "--lines", "5"},
        {Found::kOption, "--quiet"},
        {Found::kEnd}},
       4},
      {{"-n"}, {{Found::kNoValue}}, 0},
      {{"--lines", "7"}, {{Found::kOption, "--lines", "7"}, {Found::kEnd}}, 3},
      // So does the first word that is not an option.
      {{"name", "-h"}, {{Found::kEnd}}, 1},
      {{"name", "--bogus"}, {{Found::kEnd}}, 1},
      // Empty words are no words, as in the argument text.
      {{"", "--raw", "", "name"}, {{Found::kOption, "--raw"}, {Found::kEnd}}, 4},
      {{"", "-h"}, {{Found::kHelp}}, 0},
      {{"-h"}, {{Found::kHelp}}, 0},
      {{"--help", "name"}, {{Found::kHelp}}, 0},
      {{"--raw", "--help"}, {{Found::kOption, "--raw"}, {Found::kHelp}}, 0},
      {{"-V"}, {{Found::kVersion}}, 0},
      {{"--version"}, {{Found::kVersion}}, 0},
      {{"--rate"}, {{Found::kNoValue}}, 0},
      {{"--raw=yes"}, {{Found::kValueGiven}}, 0},
      {{"--help=all"}, {{Found::kValueGiven}}, 0},
      {{"--version="}, {{Found::kValueGiven}}, 0},
      // Nothing but the exact names: no abbreviations, no other case, no
      // bundled or other short options.
      {{"--bogus"}, {{Found::kUnknown}}, 0},
      {{"--helpme"}, {{Found::kUnknown}}, 0},
      {{"--HELP"}, {{Found::kUnknown}}, 0},
      {{"--vers"}, {{Found::kUnknown}}, 0},
      {{"--ra"}, {{Found::kUnknown}}, 0},
      {{"-hV"}, {{Found::kUnknown}}, 0},
      {{"-H"}, {{Found::kUnknown}}, 0},
      {{"-r"}, {{Found::kUnknown}}, 0},
      {{"-5"}, {{Found::kUnknown}}, 0},
      {{"-qh"}, {{Found::kUnknown}}, 0},
      {{"-qn5"}, {{Found::kUnknown}}, 0},
      {{"-q5"}, {{Found::kUnknown}}, 0},
      {{"-N5"}, {{Found::kUnknown}}, 0},
      {{"-Q"}, {{Found::kUnknown}}, 0},
      {{"-q=1"}, {{Found::kUnknown}}, 0},
      {{"--q"}, {{Found::kUnknown}}, 0},
      {{"---"}, {{Found::kUnknown}}, 0},
      {{"-help"}, {{Found::kUnknown}}, 0},
      {{"--bogus=1"}, {{Found::kUnknown}}, 0},
  };
  for (const Case& c : cases) {
    std::string what = testing::PrintToString(c.words);
    Reading run = ReadAll(c.words);
    EXPECT_EQ(run.steps, c.steps) << what;
    if (c.steps.back().found == Found::kEnd) {
      EXPECT_EQ(run.next, c.next) << what;
    }
  }
}

// The two answers, with status 0, and the refusals, with status 2 and the
// usage line on standard error.
TEST(UsageDeathTest, AnswersOrRefusesAndEnds) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string error;  // a pattern for standard error
  };
  const Case cases[] = {
      {{"-h"}, 0, "^$"},
      {{"--version", "x"}, 0, "^$"},
      {{"--bogus"},
       2,
       "^prog: unknown option '--bogus'\nUsage: prog \\[--raw\\] \\[--rate N\\] \\[NAME\\]\n"
       "Try 'prog --help' for more information.\n$"},
      {{"--rate"}, 2, "^prog: --rate wants a number\nUsage: prog "},
      {{"--raw=1"}, 2, "^prog: '--raw' takes no value\nUsage: prog "},
      {{"-n"}, 2, "^prog: --lines wants a count of lines\nUsage: prog "},
      {{"--quiet=1"}, 2, "^prog: '--quiet' takes no value\nUsage: prog "},
      {{"--help=all"}, 2, "^prog: '--help' takes no value\nUsage: prog "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    EXPECT_EXIT(
        {
          Usage::OptionReader reader =
              Usage::StartReading(static_cast<int>(words.size()), argv.data(), kOptions,
                                  sizeof kOptions / sizeof kOptions[0]);
          while (Usage::NextOption(reader, kTexts)) {
          }
          std::exit(99);
        },
        testing::ExitedWithCode(c.status), c.error)
        << words[1];
  }
}

// What a table of targets holds after ReadOptions, each target starting
// from a value no option sets.
struct Settings {
  bool flag = false;
  std::uint32_t count = 7;
  double decimal = -1;
  const char* text = nullptr;
};

// Builds the table over `set` and reads `words` with it; the place of the
// first word after the options.
int ReadInto(Settings& set, std::vector<std::string> words) {
  const Usage::Option options[] = {
      {"--flag", nullptr, "-f", Usage::Flag(set.flag)},
      {"--count", "a count", "-c", Usage::Count(set.count, 2, 10)},
      {"--decimal", "a decimal", nullptr, Usage::Decimal(set.decimal, 0.5)},
      {"--none", nullptr, nullptr, Usage::DecimalValue(set.decimal, 0)},
      {"--text", "a text", nullptr, Usage::Text(set.text)},
      {"--plain", nullptr},
  };
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int next = Usage::ReadOptions(static_cast<int>(words.size()), argv.data(), options, kTexts);
  // The text points into `words`, which goes now.
  static std::string text;
  if (set.text != nullptr) set.text = (text = set.text).c_str();
  return next;
}

TEST(Usage, ReadOptionsSetsWhatEachOptionGivenSets) {
  struct Case {
    std::vector<std::string> words;
    bool flag;
    std::uint32_t count;
    double decimal;
    std::optional<std::string> text;
    int next;
  };
  const Case cases[] = {
      {{}, false, 7, -1, std::nullopt, 1},
      {{"--plain", "name"}, false, 7, -1, std::nullopt, 2},
      {{"--flag"}, true, 7, -1, std::nullopt, 2},
      {{"-f", "-f"}, true, 7, -1, std::nullopt, 3},
      {{"--count", "2"}, false, 2, -1, std::nullopt, 3},
      {{"--count=10"}, false, 10, -1, std::nullopt, 2},
      {{"-c5", "-c", "6"}, false, 6, -1, std::nullopt, 4},
      {{"--decimal", "2.5"}, false, 7, 2.5, std::nullopt, 3},
      {{"--decimal=.5"}, false, 7, 0.5, std::nullopt, 2},
      {{"--none"}, false, 7, 0, std::nullopt, 2},
      // Two options of one target: the last one given counts.
      {{"--none", "--decimal", "3"}, false, 7, 3, std::nullopt, 4},
      {{"--decimal", "3", "--none"}, false, 7, 0, std::nullopt, 4},
      {{"--text", "a("}, false, 7, -1, "a(", 3},
      {{"--text", "x", "--text="}, false, 7, -1, "", 4},
      {{"--text", "-f", "--", "-c"}, false, 7, -1, "-f", 4},
      {{"-f", "--count", "3", "--text", "t", "--decimal", "9", "rest"}, true, 3, 9, "t", 8},
  };
  for (const Case& c : cases) {
    std::string what = testing::PrintToString(c.words);
    Settings set;
    EXPECT_EQ(ReadInto(set, c.words), c.next) << what;
    EXPECT_EQ(set.flag, c.flag) << what;
    EXPECT_EQ(set.count, c.count) << what;
    EXPECT_EQ(set.decimal, c.decimal) << what;
    EXPECT_EQ(set.text != nullptr ? std::optional<std::string>(set.text) : std::nullopt, c.text)
        << what;
  }
}

// A value out of its target's range, or no number, ends with status 2 and
// says the range; as do the refusals of every option.
TEST(UsageDeathTest, ReadOptionsRefusesAValueOutOfItsRange) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // a pattern for standard error
  };
  const Case cases[] = {
      {{"--count", "1"},
       "^prog: --count takes a number from 2 to 10, not '1'\nUsage: prog \\[--raw\\] "
       "\\[--rate N\\] \\[NAME\\]\nTry 'prog --help' for more information.\n$"},
      {{"--count", "11"}, "^prog: --count takes a number from 2 to 10, not '11'\n"},
      {{"-c", "+5"}, "^prog: --count takes a number from 2 to 10, not '\\+5'\n"},
      {{"-c", " 5"}, "^prog: --count takes a number from 2 to 10, not ' 5'\n"},
      {{"-c5x"}, "^prog: --count takes a number from 2 to 10, not '5x'\n"},
      {{"--count="}, "^prog: --count takes a number from 2 to 10, not ''\n"},
      {{"--count", "18446744073709551621"},
       "^prog: --count takes a number from 2 to 10, not '18446744073709551621'\n"},
      {{"--decimal", "0.4"}, "^prog: --decimal takes a decimal, 0.5 or more, not '0.4'\n"},
      {{"--decimal", "1e3"}, "^prog: --decimal takes a decimal, 0.5 or more, not '1e3'\n"},
      {{"--decimal", "-2"}, "^prog: --decimal takes a decimal, 0.5 or more, not '-2'\n"},
      {{"--decimal", "2.5.1"}, "^prog: --decimal takes a decimal, 0.5 or more, not '2.5.1'\n"},
      {{"--decimal", "."}, "^prog: --decimal takes a decimal, 0.5 or more, not '.'\n"},
      {{"--count"}, "^prog: --count wants a count\n"},
      {{"--none=1"}, "^prog: '--none' takes no value\n"},
      {{"--flag", "--bogus"}, "^prog: unknown option '--bogus'\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          Settings set;
          ReadInto(set, c.words);
          std::exit(99);
        },
        testing::ExitedWithCode(2), c.error)
        << testing::PrintToString(c.words);
  }
}

}  // namespace
