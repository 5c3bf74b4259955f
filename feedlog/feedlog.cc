// feedlog [--raw] [--rate N | --full-speed] [pipe-name]: serves the pipe
// (default KorvelTransLog) and passes its standard input to each reader in
// turn, as the mail server passes its log, until the input ends. A LF that no
// CR comes before goes out as CR LF, so that an ordinary Linux log reads as
// the mail server's; --raw passes the bytes as they are. By default at most
// kDefaultRate lines a second go out, so that a burst of input reaches the
// readers at a pace they keep up with, as the server writes its lines while
// they happen; --rate sets that pace, --full-speed lifts it.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feedlog/pacer.h"
#include "feedlog/progress.h"
#include "feedlog/usage_text.h"
#include "platform/console.h"
#include "platform/messages.h"
#include "platform/notify.h"
#include "platform/pipe_dir.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/process.h"
#include "platform/usage.h"

namespace {

constexpr char kDefaultName[] = "KorvelTransLog";
constexpr std::size_t kPathSize = 256;
constexpr std::size_t kChunkSize = 4096;
// Lines a second: a fifth of the highest pace at which bursts through
// splitlog lost no line on two busy processors, to a socat or a viewlog.
constexpr double kDefaultRate = 2000;
// The longest line kept to go whole to the next reader when its reader
// leaves in the middle of it; of a longer one only the rest goes.
constexpr std::size_t kLineKept = 64 * 1024;

struct Options {
  bool raw = false;
  double rate = kDefaultRate;  // lines a second; 0 for as fast as the reader takes them
  const char* name = kDefaultName;
};

// A command line that cannot be read: what is wrong, how it should look, and
// status 2, before any pipe is made. `what` holds one %s, for the word.
[[noreturn]] void UsageError(const char* what, const char* word) {
  Usage::UsageError(UsageText::kTexts, what, word);
}

// The options come first, then at most one pipe name; "--" ends the options,
// for a name that begins with "-". The last of --rate and --full-speed counts.
Options ReadCommandLine(int argc, char** argv) {
  Options options;
  const Usage::Option table[] = {
      {"--raw", nullptr, nullptr, Usage::Flag(options.raw)},
      {"--rate", "a number of lines a second", nullptr,
       Usage::Decimal(options.rate, Pacer::kMinimumRate)},
      {"--full-speed", nullptr, nullptr, Usage::DecimalValue(options.rate, 0)},
  };
  int i = Usage::ReadOptions(argc, argv, table, UsageText::kTexts);
  if (i < argc) options.name = argv[i++];
  if (i < argc)
    UsageError("'%s' after the pipe name: options come before it, and one name", argv[i]);
  return options;
}

// One line on standard error: what failed, and the system's words for why.
void Report(const char* what, const char* pipePath, APIRET rc) {
  char lead[32];
  std::snprintf(lead, sizeof lead, "feedlog: cannot %s ", what);
  ReportPipeFailure(lead, pipePath, rc, true);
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
  // What went out of the line being passed, from its start, so that the
  // next reader gets it whole when its reader leaves before its end.
  std::string line;
  bool lineTooLong = false;  // and so not kept until its end
};

// Notes `length` bytes gone out to the reader as part of the line being
// passed; a line end starts the next.
void KeepLine(Feed& feed, const char* bytes, std::size_t length) {
  std::size_t start = length;
  while (start > 0 && bytes[start - 1] != '\n') --start;
  if (start > 0) {
    feed.line.clear();
    feed.lineTooLong = false;
  }
  if (feed.lineTooLong) return;
  if (feed.line.size() + (length - start) > kLineKept) {
    feed.line.clear();
    feed.lineTooLong = true;
    return;
  }
  feed.line.append(bytes + start, length - start);
}

// Lets the next reader in once one has gone and gives it first what went out
// of the line being passed; NO_ERROR once a reader has that. With
// `watchInput` the end of standard input ends the wait too, `inputEnded` set.
APIRET NextReader(Feed& feed, bool watchInput, bool& inputEnded) {
  for (;;) {
    Progress::Waiting();
    APIRET rc = DosDisConnectNPipe(feed.pipe);
    if (rc == NO_ERROR && watchInput) {
      std::uint32_t event = 0;
      rc = PipeWaitInputOrReader(feed.pipe, STDIN_FILENO, &event);
      if (rc == NO_ERROR && event == kPipeInputEnded) {
        inputEnded = true;
        return NO_ERROR;
      }
    }
    if (rc == NO_ERROR) rc = DosConnectNPipe(feed.pipe);
    if (rc != NO_ERROR) return rc;
    Progress::Connected();
    std::uint32_t written = 0;
    if (feed.line.empty() ||
        DosWrite(feed.pipe, feed.line.data(), static_cast<std::uint32_t>(feed.line.size()),
                 &written) == NO_ERROR)
      return NO_ERROR;
  }
}

// Writes `length` bytes to the reader, and to the next ones while readers
// leave. The line that a write finds its reader gone in goes whole to the
// next reader; the lines before it that the kernel took for the reader that
// left are gone with it.
APIRET Send(Feed& feed, const char* bytes, std::size_t length) {
  std::size_t from = 0;
  for (;;) {
    std::uint32_t written = 0;
    APIRET rc =
        DosWrite(feed.pipe, bytes + from, static_cast<std::uint32_t>(length - from), &written);
    if (rc == NO_ERROR) {
      KeepLine(feed, bytes + from, length - from);
      return NO_ERROR;
    }
    if (rc == ERROR_INTERRUPT) return rc;
    // The line cut off starts after the last line end that went out, here
    // or before these bytes, where the line kept holds its start.
    std::size_t cut = from + written;
    while (cut > from && bytes[cut - 1] != '\n') --cut;
    if (cut > from) {
      feed.line.clear();
      feed.lineTooLong = false;
      from = cut;
    }
    // The bytes not passed yet must go on, whatever comes of the input.
    bool inputEnded = false;
    rc = NextReader(feed, false, inputEnded);
    if (rc != NO_ERROR) return rc;
  }
}

// Passes on `count` bytes of input that hold `lines` line ends.
APIRET Pass(Feed& feed, const char* in, std::size_t count, std::uint64_t lines) {
  char out[2 * kChunkSize];
  const char* bytes = in;
  std::size_t length = count;
  if (!feed.raw) {
    length = AddCarriageReturns(in, count, out, feed.afterCr);
    bytes = out;
  }
  APIRET rc = Send(feed, bytes, length);
  if (rc == NO_ERROR) Progress::Fed(lines, count);
  return rc;
}

// Without a pace a chunk goes on as it came; with one, a line at a time, each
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

// Input waits while there is no reader. While input is awaited, a reader
// that leaves is noticed at once; input that is there is read first, since
// its lines go whole to the next reader anyway.
APIRET Serve(Feed& feed) {
  Progress::Waiting();
  APIRET rc = DosConnectNPipe(feed.pipe);
  if (rc != NO_ERROR) return rc;
  Progress::Connected();
  char chunk[kChunkSize];
  for (;;) {
    std::uint32_t event = 0;
    rc = PipeWaitInputOrReader(feed.pipe, STDIN_FILENO, &event);
    if (rc != NO_ERROR) return rc;
    if (event == kPipeClientGone) {
      bool inputEnded = false;
      rc = NextReader(feed, true, inputEnded);
      if (rc != NO_ERROR || inputEnded) return rc;
      continue;
    }
    std::size_t count = ReadInput(chunk, sizeof chunk);
    if (count == 0) return NO_ERROR;
    rc = PassChunk(feed, chunk, count);
    if (rc != NO_ERROR) return rc;
  }
}

// The progress line has no line end while it is shown; a break ends it, so
// that the error stop's report starts on a line of its own.
bool EndProgressLineOnBreak() {
  Progress::EndOnBreak();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ReadCommandLine(argc, argv);
  Process::EndOnStopSignals();
  Process::Start(argc, argv);
  Notify::Initialize();

  char pipePath[kPathSize];
  if (PipePathOfWord(options.name, std::strlen(options.name), pipePath, sizeof pipePath,
                     kRefuseTooLong) != NO_ERROR) {
    Report("create", options.name, ERROR_NAME_TOO_LONG);
    return 1;
  }
  Feed feed;
  feed.raw = options.raw;
  Pacer::Start(feed.pace, options.rate);
  APIRET rc =
      DosCreateNPipe(pipePath, &feed.pipe, NP_ACCESS_OUTBOUND, kOutputPipeMode | 1, 0, 0, 0);
  if (rc != NO_ERROR) {
    Report("create", pipePath, rc);
    return 1;
  }
  Notify::Send("READY=1");
  if (Progress::Start()) Process::InstallBreakHandler(EndProgressLineOnBreak);
  Process::InstallStatusHandler(Progress::WriteStatus);
  rc = Serve(feed);
  Notify::Send("STOPPING=1");
  Progress::Finish();
  if (rc != NO_ERROR) {
    Report("serve", pipePath, rc);
    DosClose(feed.pipe);
    return 1;
  }
  DosClose(feed.pipe);
  Process::End();
}
