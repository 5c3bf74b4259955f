#include "support/sys_messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/console_testing.h"
#include "platform/messages.h"

namespace {

// Standard output (fd 1) goes into a pipe from construction until Take().
// The console may keep a file of its own on the pipe, so Take reads what is
// in it rather than waiting for its end.
class CapturedStdout {
 public:
  CapturedStdout() {
    EXPECT_EQ(pipe(pipe_), 0);
    saved_ = dup(STDOUT_FILENO);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(pipe_[1], STDOUT_FILENO), STDOUT_FILENO);
    close(pipe_[1]);
    ConsoleTesting::StreamsReplaced();
  }
  std::string Take() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    ConsoleTesting::StreamsReplaced();
    std::string text;
    char buffer[512];
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(pipe_[0]);
    return text;
  }

 private:
  int pipe_[2];
  int saved_;
};

TEST(SysMessages, WriteDecimal) {
  struct Case {
    std::uint32_t value;
    const char* want;
  };
  const Case cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {4294967295u, "4294967295"}};
  for (const Case& c : cases) {
    CapturedStdout out;
    SysMessages::WriteDecimal(c.value);
    EXPECT_EQ(out.Take(), c.want) << c.value;
  }
}

TEST(SysMessages, UnknownCodeReportsTheFetchFailureOnALineOfItsOwn) {
  CapturedStdout out;
  // The number in the report is the error of the failed fetch, not the 4242 asked for.
  SysMessages::ShowSystemMessage(4242);
  Console::WriteLine("next");
  EXPECT_EQ(out.Take(), "Message fault, error 317\r\nnext\r\n");
}

TEST(SysMessages, TheCallersOutputFollowsTheTextDirectly) {
  CapturedStdout out;
  SysMessages::ShowSystemMessage(ERROR_BROKEN_PIPE);
  Console::Write("Pipe write failed");
  Console::LineEnd();
  SysMessages::ShowSystemMessage(ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(out.Take(),
            "The other end of the pipe has gone.\r\nPipe write failed\r\n"
            "The pipe or path named does not exist.\r\n");
}

// No room left on the file system, or in the user's quota, is a full disk
// whichever call met it, and the user is told so rather than of a bad value.
TEST(ResultFromErrno, NoRoomLeftIsADiskFull) {
  const FailedCall calls[] = {FailedCall::kAny, FailedCall::kConnect, FailedCall::kLock};
  for (int error : {ENOSPC, EDQUOT}) {
    for (FailedCall call : calls)
      EXPECT_EQ(ResultFromErrno(error, call), ERROR_DISK_FULL) << "errno " << error;
    CapturedStdout out;
    SysMessages::ShowSystemMessage(ResultFromErrno(error));
    EXPECT_EQ(out.Take(), "There is no room left on the disk or in the directory.\r\n")
        << "errno " << error;
  }
}

// The text for a line of the program's own: without its line end; a code
// without a text gives its number.
TEST(SysMessages, GetSystemTextGivesTheTextWithoutItsLineEnd) {
  struct Case {
    std::uint32_t code;
    const char* want;
  };
  const Case cases[] = {
      {ERROR_PIPE_BUSY, "The pipe is in use by another client."},
      {ERROR_ACCESS_DENIED, "Access to the file, pipe or directory is not allowed."},
      {4242, "error 4242"},
  };
  for (const Case& c : cases) {
    char text[SysMessages::kTextSize];
    SysMessages::GetSystemText(c.code, text);
    EXPECT_STREQ(text, c.want) << c.code;
  }
}

// Every code the layer can return has one line of text; any other fails.
TEST(DosGetMessage, OneLineForEveryResultCode) {
  const APIRET codes[] = {NO_ERROR,
                          ERROR_FILE_NOT_FOUND,
                          ERROR_PATH_NOT_FOUND,
                          ERROR_TOO_MANY_OPEN_FILES,
                          ERROR_ACCESS_DENIED,
                          ERROR_NOT_ENOUGH_MEMORY,
                          ERROR_INVALID_PARAMETER,
                          ERROR_INTERRUPT,
                          ERROR_BROKEN_PIPE,
                          ERROR_DISK_FULL,
                          ERROR_INVALID_NAME,
                          ERROR_NAME_TOO_LONG,
                          ERROR_PIPE_BUSY,
                          ERROR_NO_DATA,
                          ERROR_PIPE_NOT_CONNECTED,
                          ERROR_MESSAGE_NOT_FOUND,
                          ERROR_TIMEOUT};
  for (APIRET code : codes) {
    char buffer[256];
    std::uint32_t length = 0;
    ASSERT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, code, "OSO001.MSG", &length), 0u)
        << code;
    std::string text(buffer, length);
    ASSERT_GT(text.size(), 1u) << code;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << code << ": " << text;
    EXPECT_EQ(text.find('\0'), std::string::npos) << code;
  }
  char buffer[256];
  std::uint32_t length = 99;
  EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, 1, "OSO001.MSG", &length),
            ERROR_MESSAGE_NOT_FOUND);
  EXPECT_EQ(length, 0u);
}

TEST(DosGetMessage, ATextLongerThanTheBufferIsCutToIt) {
  char buffer[8];
  std::uint32_t length = 0;
  ASSERT_EQ(
      DosGetMessage(nullptr, 0, buffer, sizeof buffer, ERROR_BROKEN_PIPE, "OSO001.MSG", &length),
      0u);
  // All 8 bytes are text, with no room left for a NUL, so the string is built from the length. The
  // cut is still reported as success.
  EXPECT_EQ(std::string(buffer, length), "The othe");
}

}  // namespace
