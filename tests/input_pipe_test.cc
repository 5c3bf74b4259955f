// How splitlog and viewlog wait for their input pipe, counted in attempts: a
// scripted pipe layer says "not there" or "busy" as often as the test wants,
// and the notice that the reader waits must come after exactly every 16th
// failed attempt, whatever the machine's speed.
#include "support/input_pipe.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/console_testing.h"
#include "support/termination.h"
#include "tests/console_text.h"
#include "tests/rules.h"
#include "tests/scripted_pipes.h"

namespace {

using ConsoleText::kWaiting;

// Standard output goes to a file of the test's own while it lives, so that
// what the console has written so far can be read at any moment.
struct CapturedOutput {
  CapturedOutput() {
    std::fflush(stdout);
    file = std::tmpfile();
    saved = dup(STDOUT_FILENO);
    if (file != nullptr && saved >= 0) dup2(fileno(file), STDOUT_FILENO);
    ConsoleTesting::StreamsReplaced();
  }
  ~CapturedOutput() {
    if (saved >= 0) {
      dup2(saved, STDOUT_FILENO);
      close(saved);
    }
    ConsoleTesting::StreamsReplaced();
    if (file != nullptr) std::fclose(file);
  }
  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fileno(file), buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }
  int Notices() const {
    int n = 0;
    std::string text = Text();
    for (std::size_t at = text.find(kWaiting); at != std::string::npos;
         at = text.find(kWaiting, at + 1))
      ++n;
    return n;
  }
  FILE* file = nullptr;
  int saved = -1;
};

// 33 attempts fail, absent and busy in turn, and the 34th opens the pipe:
// the notices come after the 16th and the 32nd, one each, and no other.
// promise: pipes.wait
TEST(InputPipe, SaysItWaitsAfterEvery16thFailedAttempt) {
  constexpr int kFailed = 33;
  std::vector<APIRET> results;
  for (int i = 0; i < kFailed; ++i)
    results.push_back(i % 2 == 0 ? ERROR_PATH_NOT_FOUND : ERROR_PIPE_BUSY);
  results.push_back(NO_ERROR);
  // The notices already written as each attempt begins.
  std::vector<int> noticesBefore(kFailed + 2, -1);
  APIRET result;
  HFILE pipe = 0;
  std::string output;
  terminationRequested = false;
  {
    CapturedOutput captured;
    ASSERT_NE(captured.file, nullptr);
    ScriptedPipes::LoadOpens(results, [&](int attempt) {
      if (attempt < static_cast<int>(noticesBefore.size()))
        noticesBefore[attempt] = captured.Notices();
    });
    result = InputPipe::Open("\\PIPE\\KorvelTransLog", pipe);
    output = captured.Text();
  }
  EXPECT_EQ(ScriptedPipes::OpensMade(), kFailed + 1);
  ScriptedPipes::LoadOpens({});
  EXPECT_EQ(result, NO_ERROR);
  EXPECT_EQ(pipe, 1u);
  for (int attempt = 1; attempt <= kFailed + 1; ++attempt) {
    int failedBefore = attempt - 1;
    EXPECT_EQ(noticesBefore[attempt], failedBefore / static_cast<int>(Rules::kTriesPerNotice))
        << "notices written before attempt " << attempt << ", after " << failedBefore
        << " failed attempts";
  }
  EXPECT_EQ(output, kWaiting + kWaiting);
}

// An answer other than "not there" or "busy" ends the wait at once, with no
// notice, however many attempts failed before it.
TEST(InputPipe, AnyOtherFailureEndsTheWaitAtOnce) {
  std::vector<APIRET> results(3, ERROR_PATH_NOT_FOUND);
  results.push_back(ERROR_ACCESS_DENIED);
  APIRET result;
  HFILE pipe = 0;
  std::string output;
  terminationRequested = false;
  {
    CapturedOutput captured;
    ASSERT_NE(captured.file, nullptr);
    ScriptedPipes::LoadOpens(results);
    result = InputPipe::Open("\\PIPE\\KorvelTransLog", pipe);
    output = captured.Text();
  }
  EXPECT_EQ(result, ERROR_ACCESS_DENIED);
  EXPECT_EQ(ScriptedPipes::OpensMade(), 4);
  EXPECT_TRUE(InputPipe::IsFailure(result));
  EXPECT_EQ(output, "");
}

// A pipe that opened but brought nothing is one more try of the same wait:
// 10 failed opens, then 5 such pipes, and the failed open after them is the
// 16th try, which brings the one notice.
TEST(InputPipe, APipeThatBroughtNothingIsOneMoreTryOfTheWait) {
  constexpr int kFailedFirst = 10;
  constexpr int kEmpty = 5;
  std::vector<APIRET> results(kFailedFirst, ERROR_PATH_NOT_FOUND);
  for (int i = 0; i < kEmpty; ++i) results.push_back(NO_ERROR);
  results.push_back(ERROR_PIPE_BUSY);
  results.push_back(NO_ERROR);
  const int last = static_cast<int>(results.size());
  std::vector<int> noticesBefore(results.size() + 2, -1);
  std::vector<APIRET> opened;
  std::string output;
  terminationRequested = false;
  {
    CapturedOutput captured;
    ASSERT_NE(captured.file, nullptr);
    ScriptedPipes::LoadOpens(results, [&](int attempt) {
      if (attempt < static_cast<int>(noticesBefore.size()))
        noticesBefore[attempt] = captured.Notices();
    });
    std::uint32_t tries = 0;
    HFILE pipe = 0;
    opened.push_back(InputPipe::Open("\\PIPE\\KorvelTransLog", pipe, tries));
    for (int i = 0; i < kEmpty; ++i) {
      InputPipe::FailedTry(tries);
      opened.push_back(InputPipe::Open("\\PIPE\\KorvelTransLog", pipe, tries));
    }
    output = captured.Text();
  }
  EXPECT_EQ(ScriptedPipes::OpensMade(), last);
  ScriptedPipes::LoadOpens({});
  EXPECT_EQ(opened, std::vector<APIRET>(kEmpty + 1, NO_ERROR));
  // The notice comes with the busy open, the 16th try, before the last open.
  EXPECT_EQ(noticesBefore[last - 1], 0);
  EXPECT_EQ(noticesBefore[last], 1);
  EXPECT_EQ(output, kWaiting);
}

}  // namespace
