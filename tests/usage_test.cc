#include "platform/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Only an exact --help or --version as the first argument is answered; every
// other command line reaches the program untouched, with nothing written, so
// that its own reading of its arguments is what it was without the call.
// (The answers themselves are tested on the installed programs.)
TEST(Usage, LeavesEveryOtherCommandLineAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"viewlog"},
      {"viewlog", "KorvelPOPLog", "--help"},
      {"viewlog", "KorvelPOPLog", "--version"},
      {"viewlog", "--help=all"},
      {"viewlog", "--helpme"},
      {"viewlog", "--HELP"},
      {"viewlog", "-h"},
      {"viewlog", "-V"},
      {"viewlog", "--vers"},
      {"viewlog", " --help"},
      {"viewlog", "--", "--help"},
      {"viewlog", ""},
  };
  for (const std::vector<std::string>& words : cases) {
    std::vector<std::string> storage = words;
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::vector<char*> pointersBefore = argv;

    testing::internal::CaptureStdout();
    Usage::AnswerStandardOptions(static_cast<int>(words.size()), argv.data(), "help\n",
                                 "version\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << words.back();

    EXPECT_EQ(argv, pointersBefore) << words.back();
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(argv[i], words[i]);
  }
}

TEST(UsageDeathTest, AnswersExactHelpAndVersionWithStatusZero) {
  const char* const firstWords[] = {"--help", "--version"};
  for (const char* first : firstWords) {
    std::string program = "drainlog", word = first, extra = "KorvelPOPLog";
    char* argv[] = {program.data(), word.data(), extra.data(), nullptr};
    EXPECT_EXIT(Usage::AnswerStandardOptions(3, argv, "help\n", "version\n"),
                testing::ExitedWithCode(0), "")
        << first;
  }
}
