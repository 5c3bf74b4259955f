#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/usage.h"

namespace {

// A text that could not be written (a full disk, a closed pipe) is a failure,
// as in the GNU tools, not a success with nothing to show.
[[noreturn]] void Answer(const char* program, const char* text) {
  if (Console::WriteBytes(STDOUT_FILENO, text, std::strlen(text))) std::exit(0);
  const char* reason = std::strerror(errno);
  Console::WriteBytes(STDERR_FILENO, program, std::strlen(program));
  Console::WriteBytes(STDERR_FILENO, ": write error: ", 15);
  Console::WriteBytes(STDERR_FILENO, reason, std::strlen(reason));
  Console::WriteBytes(STDERR_FILENO, "\n", 1);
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
