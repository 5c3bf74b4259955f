#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/usage.h"

namespace {

bool WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

// A text that could not be written (a full disk, a closed pipe) is a failure,
// as in the GNU tools, not a success with nothing to show.
[[noreturn]] void Answer(const char* program, const char* text) {
  if (WriteAll(STDOUT_FILENO, text, std::strlen(text))) std::exit(0);
  const char* reason = std::strerror(errno);
  WriteAll(STDERR_FILENO, program, std::strlen(program));
  WriteAll(STDERR_FILENO, ": write error: ", 15);
  WriteAll(STDERR_FILENO, reason, std::strlen(reason));
  WriteAll(STDERR_FILENO, "\n", 1);
  std::exit(1);
}

}  // namespace

namespace Usage {

void AnswerStandardOptions(int argc, char** argv, const char* help, const char* version) {
  if (argc < 2) return;
  const char* program = argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "korvel";
  if (std::strcmp(argv[1], "--help") == 0) Answer(program, help);
  if (std::strcmp(argv[1], "--version") == 0) Answer(program, version);
}

}  // namespace Usage
