// The command lines of the three programs, fuzzed as argv words: how the
// options are read, the argument text that Process::Start builds from the
// words after them, and what splitlog's SizeConsoleFromArguments, viewlog's
// ParseCommandLine and drainlog's BuildPipePath make of it, held against
// models of the rules. The console and the window are recording stand-ins,
// so the sizes and titles asked for are seen exactly.
//
// Input: the words, each ended by a NUL byte (argv cannot hold one).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drainlog/drain.h"
#include "platform/process.h"
#include "platform/usage.h"
#include "platform/video.h"
#include "platform/window.h"
#include "support/console_screen.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

namespace {

#define EXPECT(condition, what)                                               \
  do {                                                                        \
    if (!(condition)) {                                                       \
      std::fprintf(stderr, "command_line_fuzz: %s (%s)\n", what, #condition); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

// The stand-in console: 50 by 132 with the cursor on row 40, column 5, so
// that most sizes are a change and smaller ones scroll. It takes the size
// asked for, and each check starts from 50 by 132 again.
constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 132;
std::uint16_t consoleRows = kRows;
std::uint16_t consoleCols = kCols;
constexpr std::uint16_t kCursorRow = 40;
constexpr std::uint16_t kCursorCol = 5;
constexpr HWND kWindow = 7;

std::vector<std::string> videoCalls;
std::vector<std::string> titles;

std::string Numbers(const char* what, unsigned a, unsigned b) {
  return std::string(what) + " " + std::to_string(a) + "," + std::to_string(b);
}

}  // namespace

// The mode record goes to a 16-bit interface, so it must lie within one
// 64 KB segment.
APIRET VioGetMode(VIOMODEINFO* mode, HVIO) {
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(mode);
  EXPECT((at & 0xFFFF) + sizeof *mode <= 0x10000, "the mode record crosses a 64 KB boundary");
  EXPECT(mode->cb == sizeof *mode, "the mode record's size is not set");
  std::memset(mode, 0, sizeof *mode);
  mode->cb = sizeof *mode;
  mode->row = consoleRows;
  mode->col = consoleCols;
  videoCalls.push_back("GetMode");
  return NO_ERROR;
}
APIRET VioSetMode(VIOMODEINFO* mode, HVIO) {
  videoCalls.push_back(Numbers("SetMode", mode->row, mode->col));
  consoleRows = mode->row;
  consoleCols = mode->col;
  return NO_ERROR;
}
APIRET VioGetCurPos(std::uint16_t* row, std::uint16_t* column, HVIO) {
  *row = kCursorRow;
  *column = kCursorCol;
  videoCalls.push_back("GetCurPos");
  return NO_ERROR;
}
APIRET VioSetCurPos(std::uint16_t row, std::uint16_t column, HVIO) {
  videoCalls.push_back(Numbers("SetCurPos", row, column));
  return NO_ERROR;
}
APIRET VioScrollUp(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                   std::uint16_t lines, const std::uint8_t* cell, HVIO) {
  EXPECT(cell[0] == 0x20 && cell[1] == 0x07, "the uncovered line is not blank");
  videoCalls.push_back(Numbers("ScrollUp", top, left) + "," + std::to_string(bottom) + "," +
                       std::to_string(right) + "," + std::to_string(lines));
  return NO_ERROR;
}

HAB WinInitialize(std::uint32_t) { return 1; }
HMQ WinCreateMsgQueue(HAB, std::int32_t) { return 1; }
bool WinCancelShutdown(HMQ, bool) { return true; }
HSWITCH WinQuerySwitchHandle(HWND, PID) { return 1; }
std::uint32_t WinQuerySwitchEntry(HSWITCH, SWCNTRL* control) {
  std::memset(control, 0, sizeof *control);
  control->hwnd = kWindow;
  return 0;
}
bool WinSetWindowText(HWND window, const char* text) {
  EXPECT(window == kWindow, "the title went to another window");
  titles.push_back(text);
  return true;
}
bool WinDestroyMsgQueue(HMQ) { return true; }
bool WinTerminate(HAB) { return true; }

namespace {

// The words joined by single spaces, one space after the last, empty words
// dropped.
std::string ArgumentText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    if (!word.empty()) text += word + " ";
  return text;
}

// What a program reads of the argument text into a buffer of `size`: the
// text from its first character that is no space or tab, at most `size`
// characters; false when there is no such character.
bool ReadText(const std::string& text, std::size_t size, std::string& read) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  read = text.substr(first, size);
  return true;
}

struct Scan {
  const std::string& text;
  std::size_t pos;
  void SkipBlanks() {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  // A number beyond 32 bits is taken as the largest one.
  void ReadNumber(std::uint32_t& value) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return;
    std::uint64_t number = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      number = number * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      if (number > UINT32_MAX) number = UINT32_MAX;
    }
    value = static_cast<std::uint32_t>(number);
  }
};

// The video calls that a request for rows by cols makes of the stand-in
// console. A size of 0 or above 65535 can be no console's, and is not asked
// for at all.
std::vector<std::string> SizeCalls(std::uint32_t rows, std::uint32_t cols) {
  if (rows == 0 || rows > 65535 || cols == 0 || cols > 65535) return {};
  std::vector<std::string> calls = {"GetCurPos", "GetMode"};
  if (rows == kRows && cols == kCols) return calls;
  calls.push_back(Numbers("SetMode", rows, cols));
  // The size is read again, to learn what the console took.
  calls.push_back("GetMode");
  std::uint32_t row = kCursorRow;
  if (row >= rows) {
    calls.push_back(Numbers("ScrollUp", 1, 0) + "," + std::to_string(rows - 1) + "," +
                    std::to_string(cols - 1) + ",1");
    row = rows - 1;
  }
  calls.push_back(Numbers("SetCurPos", row, kCursorCol));
  return calls;
}

void ExpectArgumentText(const std::string& text) {
  EXPECT(Process::ArgumentText() == text, "the argument text differs");
  for (std::size_t size : {1, 2, 127, 128, 129, 255, 256, 257}) {
    char* buffer = new char[size];
    std::memset(buffer, 0x55, size);
    std::string want;
    bool has = ReadText(text, size, want);
    EXPECT(Process::ReadArgumentText(buffer, size) == has, "ReadArgumentText's answer differs");
    if (has) {
      EXPECT(std::memcmp(buffer, want.data(), want.size()) == 0, "a different text read");
      if (want.size() < size) EXPECT(buffer[want.size()] == '\0', "no NUL after the text read");
    } else {
      for (std::size_t i = 0; i < size; ++i)
        EXPECT(buffer[i] == 0x55, "the buffer was touched with nothing to read");
    }
    delete[] buffer;
  }
}

// A word that begins with "\PIPE\" in any case is a whole path already.
bool IsWrittenAsPath(const std::string& word) {
  if (word.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != "\\pipe\\"[i]) return false;
  return true;
}

// The path for a first word: the word itself when written as a path, else
// "\PIPE\" and the word.
std::string PathOf(const std::string& word) {
  return IsWrittenAsPath(word) ? word : "\\PIPE\\" + word;
}

// The path of the first word, or "\PIPE\KorvelTransLog" with no words; a
// path too long for the 256 characters with its NUL gives none.
void ExpectDrainPath(const std::string& text) {
  std::string argText;
  if (!ReadText(text, Drain::kTextSize, argText)) argText = "KorvelTransLog";
  std::string path = PathOf(argText.substr(0, argText.find(' ')));
  bool fits = path.size() < Drain::kTextSize;

  char* storage = new char[Drain::kTextSize];
  std::memset(storage, 0x55, Drain::kTextSize);
  auto& pipePath = *reinterpret_cast<char(*)[Drain::kTextSize]>(storage);
  EXPECT(Drain::BuildPipePath(pipePath) == fits, "BuildPipePath's answer differs");
  if (fits) EXPECT(std::string(pipePath) == path, "drainlog's pipe path differs");
  delete[] storage;
}

// The path of the name up to the first space, cut to 255 characters; the
// numbers after it; the title, cut at 255 characters.
void ExpectViewerCommandLine(const std::string& text) {
  std::string argText;
  if (!ReadText(text, 256, argText)) argText = "KorvelSMTPLog 25 80";
  std::size_t blank = argText.find(' ');
  std::string path = PathOf(argText.substr(0, blank)).substr(0, 255);
  std::uint32_t rows = 25;
  std::uint32_t cols = 80;
  if (blank != std::string::npos) {
    Scan scan{argText, blank};
    scan.SkipBlanks();
    scan.ReadNumber(rows);
    scan.SkipBlanks();
    scan.ReadNumber(cols);
  }

  videoCalls.clear();
  consoleRows = kRows;
  consoleCols = kCols;
  titles.clear();
  char* storage = new char[Viewer::kPipePathSize];
  std::memset(storage, 0x55, Viewer::kPipePathSize);
  auto& pipePath = *reinterpret_cast<char(*)[Viewer::kPipePathSize]>(storage);
  Viewer::ParseCommandLine(pipePath);
  EXPECT(std::string(pipePath) == path, "viewlog's pipe path differs");
  EXPECT(videoCalls == SizeCalls(rows, cols), "viewlog asked the console for another size");
  std::string title = ("Reading from " + path).substr(0, 255);
  EXPECT(titles.size() == 1 && titles[0] == title, "viewlog's title differs");
  delete[] storage;
}

// splitlog [rows [columns]]: both numbers from the first 128 characters.
void ExpectSplitterSize(const std::string& text) {
  std::string argText;
  if (!ReadText(text, 128, argText)) argText.clear();
  std::uint32_t rows = 25;
  std::uint32_t cols = 80;
  Scan scan{argText, 0};
  scan.SkipBlanks();
  scan.ReadNumber(rows);
  scan.SkipBlanks();
  scan.ReadNumber(cols);

  videoCalls.clear();
  consoleRows = kRows;
  consoleCols = kCols;
  ConsoleScreen::SizeConsoleFromArguments();
  EXPECT(videoCalls == SizeCalls(rows, cols), "splitlog asked the console for another size");
}

// The descriptors open, among the lowest, where new ones are made.
std::vector<int> OpenFds() {
  std::vector<int> fds;
  for (int fd = 0; fd < 64; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  return fds;
}

// Process::Start is made to run once, at the start of a process; here it runs
// for every input. The signal handlers it installs would stand in for the
// sanitizers' own, so they are put back; the descriptors it opens are closed
// again (no break comes here); and the text it allocated for the input before
// is freed, so that each input allocates as much as it frees and the leak
// check stays for the code under test.
void Start(std::vector<char*>& argv) {
  constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE};
  struct sigaction saved[sizeof kSignals / sizeof kSignals[0]];
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], nullptr, &saved[i]);
  stack_t savedStack;
  sigaltstack(nullptr, &savedStack);
  std::vector<int> before = OpenFds();
  const char* previous = Process::ArgumentText();

  Process::Start(static_cast<int>(argv.size()) - 1, argv.data());
  // Before the first Start the text is a constant of the layer's, not its own.
  static bool started = false;
  if (started) std::free(const_cast<char*>(previous));
  started = true;

  for (int fd : OpenFds())
    if (std::find(before.begin(), before.end(), fd) == before.end()) close(fd);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], &saved[i], nullptr);
  sigaltstack(&savedStack, nullptr);
}

// How the options of a program with none of its own end: in the words after
// them, or in an answer or a refusal that ends the program. Empty words are
// passed over; "--" ends the options and is no part of what follows; so does
// the first word that does not begin with "-" or is "-" alone. Of the other
// words -h and --help, -V and --version are answered and the rest refused.
enum class Options { kRest, kHelp, kVersion, kRefused };

Options ModelOptions(const std::vector<std::string>& words, std::size_t& first) {
  for (first = 0; first < words.size(); ++first) {
    const std::string& word = words[first];
    if (word.empty()) continue;
    if (word == "--") {
      ++first;
      return Options::kRest;
    }
    if (word[0] != '-' || word == "-") return Options::kRest;
    if (word == "-h" || word == "--help") return Options::kHelp;
    if (word == "-V" || word == "--version") return Options::kVersion;
    return Options::kRefused;
  }
  return Options::kRest;
}

// The reader's finding, as the model tells it.
Options Told(Usage::Found found) {
  switch (found) {
    case Usage::Found::kEnd:
      return Options::kRest;
    case Usage::Found::kHelp:
      return Options::kHelp;
    case Usage::Found::kVersion:
      return Options::kVersion;
    default:
      return Options::kRefused;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  WindowTitle::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);

  std::vector<std::string> texts = {"program"};
  texts.insert(texts.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::size_t first = 0;
  Options want = ModelOptions(words, first);
  Usage::OptionReader reader =
      Usage::StartReading(static_cast<int>(texts.size()), argv.data(), nullptr, 0);
  Usage::Found found = Usage::ReadOption(reader);
  EXPECT(Told(found) == want, "the options end otherwise");
  if (want != Options::kRest) return 0;
  EXPECT(reader.next == static_cast<int>(first) + 1, "the words after the options begin elsewhere");

  // The words after the options are the command line as the program reads it.
  std::vector<char*> rest(argv.begin() + static_cast<std::ptrdiff_t>(first), argv.end());
  Start(rest);
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));

  std::string text = ArgumentText(words);
  ExpectArgumentText(text);
  ExpectDrainPath(text);
  ExpectViewerCommandLine(text);
  ExpectSplitterSize(text);
  return 0;
}
