#include "viewlog/viewer.h"

#include <cstdint>
#include <cstring>

#include "platform/console.h"
#include "platform/pipe_dir.h"
#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/process.h"
#include "support/console_screen.h"
#include "support/input_pipe.h"
#include "support/sys_messages.h"
#include "support/termination.h"
#include "viewlog/catch_up.h"
#include "viewlog/journal_copy.h"
#include "viewlog/line_filter.h"
#include "viewlog/window_title.h"

namespace Viewer {
namespace {

constexpr std::size_t kArgTextSize = 256;
constexpr char kDefaultArguments[] = "KorvelSMTPLog 25 80";
constexpr char kTitlePrefix[] = "Reading from ";
constexpr char kWaitingTitlePrefix[] = "Waiting for ";
constexpr std::uint32_t kDefaultRows = 25;
constexpr std::uint32_t kDefaultCols = 80;

constexpr std::uint32_t kReadBufferSize = 256;

bool following = false;
int linesAsked = -1;
bool catchingUp = false;
// Where the stream is, across the connections of a run.
CatchUp::Place place;
const regex_t* grepWith = nullptr;
const regex_t* highlightWith = nullptr;

// The copy to the journal's stream, where the lines that the filter lets
// through go on with their priorities.
JournalCopy::Copy journalCopy;

void WriteToJournal(const char* bytes, std::size_t count, bool) {
  JournalCopy::Pass(journalCopy, bytes, count, Console::WriteThroughNuls);
}

void WriteToConsole(const char* bytes, std::size_t count, bool reverse) {
  if (reverse) {
    Console::WriteReverse(bytes, count);
  } else {
    Console::WriteThroughNuls(bytes, count);
  }
}

// Appends `text` (of at most `size` characters, NUL-ended when shorter) to
// the NUL-ended `out` of `outSize` characters, cutting it where `out` is full.
void AppendCut(char* out, std::size_t outSize, const char* text, std::size_t size) {
  std::size_t used = std::strlen(out);
  for (std::size_t i = 0; i < size && text[i] != '\0' && used < outSize - 1; ++i)
    out[used++] = text[i];
  out[used] = '\0';
}

// With following: the title while viewlog reads or waits, "Reading from "
// or "Waiting for " and the pipe's path, cut at 255 characters.
void ShowState(const char* prefix, const char* pipePath) {
  if (!following) return;
  char title[kTitleLength + 1];
  title[0] = '\0';
  AppendCut(title, sizeof title, prefix, kArgTextSize);
  AppendCut(title, sizeof title, pipePath, kPipePathSize);
  WindowTitle::SetWindowTitle(title);
}

// Copies the pipe to the console until the writer closes it or a read fails,
// a break's included, and closes it. Gives whether a whole line came: a LF
// among the bytes.
bool ReadToEnd(HFILE pipe) {
  char readBuffer[kReadBufferSize];
  bool broughtLine = false;
  bool toJournal = Console::OutputIsJournal();
  journalCopy = JournalCopy::Copy{};
  // Lines go whole through the filter only where one is asked for: a
  // highlight adds nothing but on a terminal.
  LineFilter::Filter filter;
  filter.grep = grepWith;
  if (Console::OutputIsTerminal()) filter.highlight = highlightWith;
  bool filtered = filter.grep != nullptr || filter.highlight != nullptr;
  LineFilter::WriteProc write = toJournal ? WriteToJournal : WriteToConsole;
  for (;;) {
    std::uint32_t count = 0;
    // A failed read, a break's included, ends the data like the writer's close.
    if (DosRead(pipe, readBuffer, kReadBufferSize, &count) != NO_ERROR) count = 0;
    if (count == 0) break;
    if (std::memchr(readBuffer, '\n', count) != nullptr) broughtLine = true;
    if (catchingUp) CatchUp::Scan(place, readBuffer, count);
    // The log carries no NUL; one that comes is shown, and the rest of the
    // read with it.
    if (filtered) {
      LineFilter::Pass(filter, readBuffer, count, write);
    } else if (toJournal) {
      JournalCopy::Pass(journalCopy, readBuffer, count, Console::WriteThroughNuls);
    } else {
      Console::WriteThroughNuls(readBuffer, count);
    }
  }
  if (filtered) LineFilter::Finish(filter, write);
  if (toJournal) JournalCopy::Finish(journalCopy, Console::WriteThroughNuls);
  DosClose(pipe);
  return broughtLine;
}

// The request of -n or --catch-up, if any. One that cannot go (the server
// has gone at once) is no error: the read then finds the end of the pipe.
void SendRequest(HFILE pipe) {
  CatchUp::Begin(place);
  char request[CatchUp::kRequestSize];
  std::size_t length = CatchUp::Request(place, linesAsked, catchingUp, request);
  if (length > 0) PipeSendRequest(pipe, request, static_cast<std::uint32_t>(length));
}

}  // namespace

void SetLines(int lines) { linesAsked = lines; }

void SetCatchUp(bool catchUp) { catchingUp = catchUp; }

void SetFollow(bool follow) { following = follow; }

void SetGrep(const regex_t* grep) { grepWith = grep; }

void SetHighlight(const regex_t* highlight) { highlightWith = highlight; }

void ParseCommandLine(char (&pipePath)[kPipePathSize]) {
  char argText[kArgTextSize];
  if (!Process::ReadArgumentText(argText, kArgTextSize))
    std::memcpy(argText, kDefaultArguments, sizeof kDefaultArguments);

  // The numbers are read from behind the name.
  auto scanPos = static_cast<std::uint32_t>(Process::FirstWordLength(argText, kArgTextSize));

  // A path too long is cut: it is far beyond what a socket address holds, so
  // the open then fails with the system's text for a name too long.
  PipePathOfWord(argText, scanPos, pipePath, kPipePathSize, kCutTooLong);

  // The numbers go to SetScreenSize as read: it leaves the console as it is
  // for a count of 0 or above 65535, and ReadNumber holds a number beyond 32
  // bits at the largest value rather than letting it wrap to a small one.
  ConsoleScreen::SkipBlanks(argText, kArgTextSize, scanPos);
  std::uint32_t rows = kDefaultRows;
  ConsoleScreen::ReadNumber(argText, kArgTextSize, scanPos, rows);
  ConsoleScreen::SkipBlanks(argText, kArgTextSize, scanPos);
  std::uint32_t cols = kDefaultCols;
  ConsoleScreen::ReadNumber(argText, kArgTextSize, scanPos, cols);
  ConsoleScreen::SetScreenSize(rows, cols);

  // The title is cut at 255 characters.
  std::memcpy(argText, kTitlePrefix, sizeof kTitlePrefix);
  AppendCut(argText, kArgTextSize, pipePath, kPipePathSize);
  WindowTitle::SetWindowTitle(argText);
}

// Following, each end of the data is followed by a new wait for the pipe,
// with its notices, until a break or a failed open ends the run. A pipe that
// opened and brought no whole line is one more failed try of the wait, so
// that a server that lets its reader in and closes at once (splitlog does,
// to one whose buffer it cannot set) is met five times a second, not
// thousands, and fills no log with the lines of ends and waits.
bool RunViewer() {
  char pipePath[kPipePathSize];
  ParseCommandLine(pipePath);
  bool failed = false;
  bool waitBegun = false;
  std::uint32_t tries = 0;
  for (;;) {
    if (!waitBegun) {
      Console::Write("Getting data from pipe ");
      Console::WriteLine(pipePath);
      waitBegun = true;
      tries = 0;
    }
    ShowState(kWaitingTitlePrefix, pipePath);

    HFILE pipe = 0;
    APIRET result = InputPipe::Open(pipePath, pipe, tries);
    // A break ends the wait with a "not there yet" code: it is reported like
    // a failed open, but it is the user's own stop, not a failure.
    failed = InputPipe::IsFailure(result);
    if (result != NO_ERROR) {
      SysMessages::ShowSystemMessage(result);
      Console::WriteLine("Failed to open input pipe", Console::Priority::kError);
      break;
    }
    ShowState(kTitlePrefix, pipePath);
    SendRequest(pipe);
    bool broughtLine = ReadToEnd(pipe);
    if (following && !broughtLine && !terminationRequested) {
      InputPipe::FailedTry(tries);
      // A break in the pause ends the run as one while reading does.
      if (!terminationRequested) continue;
    }
    InputPipe::WriteEndOfInput();
    if (!following || terminationRequested) break;
    waitBegun = false;
  }
  InputPipe::WriteFinished();
  return failed;
}

}  // namespace Viewer
