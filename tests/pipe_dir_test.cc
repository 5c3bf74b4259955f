// The pipe path made of a word the user gave, for each rule on a path too
// long for its buffer.
#include "platform/pipe_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(PipeDir, PipePathOfWord) {
  struct Case {
    const char* name;
    std::string word;
    std::size_t length;  // of the word given; the word ends at a NUL too
    std::size_t size;    // of the path's buffer
    TooLongPath rule;
    APIRET want;
    std::string path;
  };
  const std::string tooLong(20, 'x');
  const Case cases[] = {
      {"a name gets the prefix", "KorvelSMTPLog", 13, 32, kRefuseTooLong, NO_ERROR,
       "\\PIPE\\KorvelSMTPLog"},
      {"a path in any case is whole", "\\pipe\\Name", 10, 32, kRefuseTooLong, NO_ERROR,
       "\\pipe\\Name"},
      {"the word ends at its length", "Name 25 80", 4, 32, kRefuseTooLong, NO_ERROR,
       "\\PIPE\\Name"},
      {"or at its NUL", std::string("Na\0me", 5), 5, 32, kRefuseTooLong, NO_ERROR, "\\PIPE\\Na"},
      {"a word shorter than the prefix is no path", "\\PIPE\\x", 3, 32, kRefuseTooLong, NO_ERROR,
       "\\PIPE\\\\PI"},
      {"a path that just fits", tooLong, 20, 27, kRefuseTooLong, NO_ERROR, "\\PIPE\\" + tooLong},
      {"one too long is refused", tooLong, 20, 26, kRefuseTooLong, ERROR_NAME_TOO_LONG,
       "\\PIPE\\" + tooLong.substr(0, 19)},
      {"or cut", tooLong, 20, 26, kCutTooLong, NO_ERROR, "\\PIPE\\" + tooLong.substr(0, 19)},
      {"a whole path is cut too", "\\PIPE\\" + tooLong, 26, 10, kCutTooLong, NO_ERROR,
       "\\PIPE\\xxx"},
  };
  for (const Case& c : cases) {
    char path[64];
    std::memset(path, 0x55, sizeof path);
    EXPECT_EQ(PipePathOfWord(c.word.data(), c.length, path, c.size, c.rule), c.want) << c.name;
    EXPECT_EQ(std::string(path), c.path) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(path[c.size]), 0x55) << c.name << ": written past";
  }
}

}  // namespace
