// feedlog [pipe-name]: serves the pipe (default KorvelTransLog) and passes
// its standard input to each reader in turn, as the mail server passes its
// log, until the input ends.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "feedlog/usage_text.h"
#include "platform/messages.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/usage.h"

namespace {

constexpr char kDefaultName[] = "KorvelTransLog";
constexpr std::size_t kPathSize = 256;
constexpr std::size_t kChunkSize = 4096;

// One line on standard error: what failed, and the system's words for why.
void Report(const char* what, const char* pipePath, APIRET rc) {
  char text[128];
  std::uint32_t length = 0;
  if (DosGetMessage(nullptr, 0, text, sizeof text - 1, rc, nullptr, &length) != NO_ERROR)
    length = 0;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  text[length] = '\0';
  std::fprintf(stderr, "feedlog: cannot %s %s: %s (error %u)\n", what, pipePath, text,
               static_cast<unsigned>(rc));
}

// A chunk of standard input as it arrives; 0 at its end, which a read error
// is taken for too.
std::size_t ReadInput(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  Process::Start(argc, argv);

  const char* name = argc > 1 ? argv[1] : kDefaultName;
  char pipePath[kPathSize];
  int length = std::snprintf(pipePath, sizeof pipePath, "\\PIPE\\%s", name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pipePath) {
    Report("create", name, ERROR_NAME_TOO_LONG);
    return 1;
  }
  HPIPE pipe = 0;
  APIRET rc = DosCreateNPipe(pipePath, &pipe, NP_ACCESS_OUTBOUND,
                             NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | 1, kChunkSize, 0, 0);
  if (rc != NO_ERROR) {
    Report("create", pipePath, rc);
    return 1;
  }
  rc = DosConnectNPipe(pipe);

  // Input waits while there is no reader. A reader that goes takes with it
  // the chunk that could not reach it; the next reader gets what follows.
  char chunk[kChunkSize];
  for (std::size_t count = 0; rc == NO_ERROR && (count = ReadInput(chunk, sizeof chunk)) > 0;) {
    std::uint32_t written = 0;
    if (DosWrite(pipe, chunk, static_cast<std::uint32_t>(count), &written) == NO_ERROR) continue;
    rc = DosDisConnectNPipe(pipe);
    if (rc == NO_ERROR) rc = DosConnectNPipe(pipe);
  }
  if (rc != NO_ERROR) {
    Report("serve", pipePath, rc);
    DosClose(pipe);
    return 1;
  }
  DosClose(pipe);
  Process::End();
}
