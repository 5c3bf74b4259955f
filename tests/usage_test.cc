#include "platform/usage.h"

#include <gtest/gtest.h>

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

}  // namespace
