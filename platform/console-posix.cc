#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace {

// A failed console write has no remedy and no one to report to, so the rest
// of the text is dropped.
void WriteAll(const char* bytes, std::size_t count) {
  Console::WriteBytes(STDOUT_FILENO, bytes, count);
}

}  // namespace

namespace Console {

bool WriteBytes(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool IsTerminal() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

void Write(const char* text, std::size_t length) {
  char out[1024];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
    if (used + 2 > sizeof out) {
      WriteAll(out, used);
      used = 0;
    }
    if (text[i] == '\n') out[used++] = '\r';
    out[used++] = text[i];
  }
  WriteAll(out, used);
}

void Write(const char* text) { Write(text, SIZE_MAX); }

void LineEnd() { WriteAll("\r\n", 2); }

void WriteLine(const char* text) {
  Write(text);
  LineEnd();
}

void WriteError(const char* text, std::size_t length) { WriteBytes(STDERR_FILENO, text, length); }

}  // namespace Console
