// feedlog [--raw] [--rate N] [pipe-name]: serves the pipe (default
// KorvelTransLog) and passes its standard input to each reader in turn, as the
// mail server passes its log, until the input ends. A LF that no CR comes
// before goes out as CR LF, so that an ordinary Linux log reads as the mail
// server's; --raw passes the bytes as they are. --rate passes at most N whole
// lines a second, so that a recorded log can be replayed at a pace its
// readers keep up with.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "feedlog/pacer.h"
#include "feedlog/progress.h"
#include "feedlog/usage_text.h"
#include "platform/messages.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/usage.h"

namespace {

constexpr char kDefaultName[] = "KorvelTransLog";
constexpr std::size_t kPathSize = 256;
constexpr std::size_t kChunkSize = 4096;
constexpr int kUsageStatus = 2;

struct Options {
  bool raw = false;
  double rate = 0;  // lines a second; 0 for as fast as the reader takes them
  const char* name = kDefaultName;
};

// A command line that cannot be read: what is wrong, how it should look, and
// status 2, before any pipe is made. `what` holds one %s, for the word.
[[noreturn]] void UsageError(const char* what, const char* word) {
  std::fputs("feedlog: ", stderr);
  std::fprintf(stderr, what, word);
  std::fputs(
      "\nUsage: feedlog [--raw] [--rate N] [PIPE-NAME]\n"
      "Try 'feedlog --help' for more information.\n",
      stderr);
  std::exit(kUsageStatus);
}

// The options come first, then at most one pipe name; "--" ends the options,
// for a name that begins with "-".
Options ReadCommandLine(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const char* word = argv[i];
    const char* rate = nullptr;
    if (std::strcmp(word, "--") == 0) {
      ++i;
      break;
    } else if (std::strcmp(word, "--raw") == 0) {
      options.raw = true;
    } else if (std::strcmp(word, "--rate") == 0) {
      if (++i == argc) UsageError("%s wants a number of lines a second", word);
      rate = argv[i];
    } else if (std::strncmp(word, "--rate=", 7) == 0) {
      rate = word + 7;
    } else {
      UsageError("unknown option '%s'", word);
    }
    if (rate != nullptr && !Pacer::ReadRate(rate, options.rate))
      UsageError("--rate takes a number of lines a second, 0.001 or more, not '%s'", rate);
  }
  if (i < argc) options.name = argv[i++];
  if (i < argc)
    UsageError("'%s' after the pipe name: options come before it, and one name", argv[i]);
  return options;
}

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

// Copies `count` bytes to `out` (room for twice as many), a CR put before
// each LF that no CR comes before. `afterCr` says whether the byte before
// `in` was a CR, and is left saying it of the last byte, so that a CR LF cut
// in two by the reads stays as it was.
std::size_t AddCarriageReturns(const char* in, std::size_t count, char* out, bool& afterCr) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (in[i] == '\n' && !afterCr) out[used++] = '\r';
    out[used++] = in[i];
    afterCr = in[i] == '\r';
  }
  return used;
}

struct Feed {
  HPIPE pipe = 0;
  bool raw = false;
  bool afterCr = false;
  bool atLineStart = true;  // for the pacer, which lets whole lines go
  Pace pace;
};

// Waits for the next reader once one has gone; NO_ERROR when one came.
APIRET NextReader(Feed& feed) {
  Progress::Waiting();
  APIRET rc = DosDisConnectNPipe(feed.pipe);
  if (rc == NO_ERROR) rc = DosConnectNPipe(feed.pipe);
  return rc;
}

// Passes on `count` bytes of input that hold `lines` line ends. A reader that
// goes takes with it the bytes that could not reach it; the next reader gets
// what follows.
APIRET Pass(Feed& feed, const char* in, std::size_t count, std::uint64_t lines) {
  char out[2 * kChunkSize];
  const char* bytes = in;
  std::size_t length = count;
  if (!feed.raw) {
    length = AddCarriageReturns(in, count, out, feed.afterCr);
    bytes = out;
  }
  std::uint32_t written = 0;
  APIRET rc = DosWrite(feed.pipe, bytes, static_cast<std::uint32_t>(length), &written);
  if (rc != NO_ERROR) return NextReader(feed);
  Progress::Fed(lines, count);
  return NO_ERROR;
}

// Without a rate a chunk goes on as it came; with one, a line at a time, each
// line waiting for its tick of the pacer's clock. A line cut by the reads
// goes on as its pieces arrive, without waiting again.
APIRET PassChunk(Feed& feed, const char* chunk, std::size_t count) {
  if (!Pacer::IsOn(feed.pace)) {
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < count; ++i) lines += chunk[i] == '\n';
    return Pass(feed, chunk, count, lines);
  }
  for (std::size_t start = 0; start < count;) {
    std::size_t end = start;
    while (end < count && chunk[end] != '\n') ++end;
    bool lineEnds = end < count;
    if (lineEnds) ++end;
    if (feed.atLineStart) Pacer::WaitForTick(feed.pace);
    feed.atLineStart = lineEnds;
    APIRET rc = Pass(feed, chunk + start, end - start, lineEnds ? 1 : 0);
    if (rc != NO_ERROR) return rc;
    start = end;
  }
  return NO_ERROR;
}

// The progress line has no line end while it is shown; a break ends it, so
// that the error stop's report starts on a line of its own.
bool EndProgressLineOnBreak() {
  Progress::EndOnBreak();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  Options options = ReadCommandLine(argc, argv);
  Process::EndOnStopSignals();
  Process::Start(argc, argv);

  // A name written as a path, as the messages write pipes, is the whole path.
  char pipePath[kPathSize];
  int length = std::snprintf(pipePath, sizeof pipePath, "%s%s",
                             IsPipePath(options.name) ? "" : kPipePrefix, options.name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pipePath) {
    Report("create", options.name, ERROR_NAME_TOO_LONG);
    return 1;
  }
  Feed feed;
  feed.raw = options.raw;
  Pacer::Start(feed.pace, options.rate);
  APIRET rc = DosCreateNPipe(pipePath, &feed.pipe, NP_ACCESS_OUTBOUND,
                             NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | 1, kChunkSize, 0, 0);
  if (rc != NO_ERROR) {
    Report("create", pipePath, rc);
    return 1;
  }
  if (Progress::Start()) Process::InstallBreakHandler(EndProgressLineOnBreak);
  Progress::Waiting();
  rc = DosConnectNPipe(feed.pipe);

  // Input waits while there is no reader.
  char chunk[kChunkSize];
  for (std::size_t count = 0; rc == NO_ERROR && (count = ReadInput(chunk, sizeof chunk)) > 0;)
    rc = PassChunk(feed, chunk, count);
  Progress::Finish();
  if (rc != NO_ERROR) {
    Report("serve", pipePath, rc);
    DosClose(feed.pipe);
    return 1;
  }
  DosClose(feed.pipe);
  Process::End();
}
