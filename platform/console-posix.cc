#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/console.h"
#include "platform/console_testing.h"
#include "platform/control_filter.h"
#include "platform/internal.h"
#include "platform/process.h"

// Every write is made without waiting; when the console takes nothing, the
// write waits in poll for room, beside the break pipe until the program
// starts to close, and on the closing budget after.
// Descriptors 0 to 2 are shared with the shell, so their flags stay as they
// are: a pipe or terminal is opened again through /proc as a non-blocking
// file of our own, a socket takes MSG_DONTWAIT, and a file or other device,
// which never holds a write, is written as it is.
namespace {

enum Way : int {
  kNotYetKnown,
  kAsItIs,       // a file or a device other than a terminal
  kOwnFile,      // the same pipe or terminal opened again, non-blocking
  kSocket,       // MSG_DONTWAIT
  kPolledFirst,  // no file of its own could be had: small writes once poll says there is room
};

// Written in small pieces, a pipe or terminal that poll says has room takes
// each piece without holding the write.
constexpr std::size_t kPolledPiece = 256;

// What a stream is cannot change in a run of a program, so its way is
// learned once, at its first write; a test that puts another file in its
// place says so (ConsoleTesting::StreamsReplaced).
struct Stream {
  int fd;
  std::atomic<int> way;
  std::atomic<int> own;
  std::atomic<bool> learning;
  // In closing time a write that the stream did not take was dropped; so is
  // all after it, so that what the stream shows has no gap, no line end
  // without its line.
  std::atomic<bool> cutOff;
};
Stream output{STDOUT_FILENO, {kNotYetKnown}, {-1}, {false}, {false}};
Stream errors{STDERR_FILENO, {kNotYetKnown}, {-1}, {false}, {false}};

// Set once the program starts to close; then every wait draws on the budget,
// in nanoseconds.
std::atomic<bool> closing{false};
std::atomic<long long> closingBudget{static_cast<long long>(Console::kClosingWaitMs) * 1000000LL};

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Opens the pipe or terminal of `stream` again, as a file of the program's
// own that does not wait.
int OpenOwn(Stream& stream) {
  char path[] = "/proc/self/fd/N";
  path[sizeof path - 2] = static_cast<char>('0' + stream.fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return kPolledFirst;
  stream.own.store(own);
  return kOwnFile;
}

// How to write to the stream without waiting, learned at its first write.
// Async-signal-safe, since the first write may be made from a signal
// handler. A write that comes while another learns the way (a handler that
// interrupted it) goes the polled way this once.
int Learn(Stream& stream) {
  int way = stream.way.load();
  if (way != kNotYetKnown) return way;
  if (stream.learning.exchange(true)) return kPolledFirst;
  struct stat status {};
  // A stream that fstat cannot tell of fails its writes as it would.
  if (fstat(stream.fd, &status) != 0) {
    stream.learning.store(false);
    return kAsItIs;
  }
  int old = stream.own.exchange(-1);
  if (old >= 0) close(old);
  termios mode{};
  way = kAsItIs;
  if (S_ISSOCK(status.st_mode)) {
    way = kSocket;
  } else if (S_ISFIFO(status.st_mode) ||
             (S_ISCHR(status.st_mode) && tcgetattr(stream.fd, &mode) == 0)) {
    way = OpenOwn(stream);
  }
  stream.way.store(way);
  stream.learning.store(false);
  return way;
}

// One write that never waits: EAGAIN when the stream takes nothing now.
ssize_t WriteNow(Stream& stream, int way, const char* bytes, std::size_t count) {
  switch (way) {
    case kOwnFile:
      return write(stream.own.load(), bytes, count);
    case kSocket:
      return send(stream.fd, bytes, count, MSG_DONTWAIT);
    case kPolledFirst: {
      pollfd room{stream.fd, POLLOUT, 0};
      int ready = poll(&room, 1, 0);
      if (ready <= 0) {
        if (ready == 0) errno = EAGAIN;
        return -1;
      }
      return write(stream.fd, bytes, count < kPolledPiece ? count : kPolledPiece);
    }
    default:
      return write(stream.fd, bytes, count);
  }
}

// How long a write may wait for a stream that takes nothing.
enum class Patience {
  kUntilBreak,  // as long as it takes until the program starts to close
  kNone,        // not at all until then
};

// A stream that said it had room and then took nothing (a terminal with room
// for less than a line end) is given this long before it is asked again.
constexpr int kSettleMs = 5;

// Waits until the stream has room, as `patience` and the closing time allow;
// with `settle`, only pauses for kSettleMs.
bool WaitForRoom(Stream& stream, Patience patience, bool settle) {
  for (;;) {
    bool inClosingTime = closing.load();
    if (!inClosingTime && patience == Patience::kNone) return false;
    long long left = closingBudget.load();
    if (inClosingTime && left <= 0) return false;
    int limit = inClosingTime ? static_cast<int>((left + 999999) / 1000000) : -1;
    if (settle && (limit < 0 || limit > kSettleMs)) limit = kSettleMs;
    int breakFd = inClosingTime ? -1 : Process::BreakFd();
    pollfd wanted[2] = {{settle ? -1 : stream.fd, POLLOUT, 0}, {breakFd, POLLIN, 0}};
    long long start = Now();
    int ready = poll(wanted, 2, limit);
    if (inClosingTime) closingBudget.fetch_sub(Now() - start);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && settle) return true;
    if (ready > 0 && wanted[0].revents != 0) return true;
  }
}

// A failed write has no remedy and no one to report to, so the rest of the
// bytes is dropped.
bool Put(Stream& stream, const char* bytes, std::size_t count, Patience patience) {
  if (stream.cutOff.load()) return false;
  int way = Learn(stream);
  bool settle = false;
  while (count > 0) {
    ssize_t written = WriteNow(stream, way, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<std::size_t>(written);
      settle = false;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written == 0 || errno != EAGAIN) return false;
    if (!WaitForRoom(stream, patience, settle)) {
      if (closing.load()) stream.cutOff.store(true);
      return false;
    }
    settle = true;
  }
  return true;
}

bool Put(const char* bytes, std::size_t count) {
  return Put(output, bytes, count, Patience::kUntilBreak);
}

// The text's state: whether it goes to a terminal, and the filter's held
// bytes between writes.
std::mutex textLock;
// Set while this thread takes or holds textLock. The error stop and the
// end-of-program procedures may write from a signal handler that interrupted
// this thread's own console write; they go on without the lock rather than
// wait for it for ever.
thread_local volatile bool holdsText = false;

struct TextGuard {
  TextGuard() : taken(!holdsText) {
    if (!taken) return;
    holdsText = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    textLock.lock();
  }
  ~TextGuard() {
    if (!taken) return;
    textLock.unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holdsText = false;
  }
  bool taken;
};
int showControls = -1;  // -1 until the first write or ShowControlsAlways
int onTerminal = -1;    // -1 until the first write in reverse video
ControlFilter::State filter{};

std::size_t Append(unsigned char byte, char* out) {
  if (showControls != 0) return ControlFilter::Show(filter, byte, out);
  out[0] = static_cast<char>(byte);
  return 1;
}

// The journal's stream, where standard output or standard error is it.
// journald ends a line at an LF and at a NUL, and reads the priority at the
// start of each. Console text keeps where its lines start in `line`, under
// the text lock. A line from standard error or the error stop, which may
// come from a signal handler in the middle of console text or beside
// another such line on another thread, begins at a line start of its own:
// it ends a line that console text has open there, so that it keeps its
// own priority, and takes no part in what another writer of lines does.
enum JournalLine : int {
  kNoLine,     // the next byte begins a line
  kTextLine,   // console text's
  kPieceLine,  // a report's, written in pieces
};

struct Journal {
  std::atomic<bool> known;
  std::atomic<bool> output;
  std::atomic<bool> errors;
  std::atomic<int> line;
};
Journal journal{{false}, {false}, {false}, {kNoLine}};

constexpr std::size_t kPrefixSize = 3;  // "<6>"

// $JOURNAL_STREAM: the device and inode in decimal, "dev:ino", as systemd
// writes it.
bool ReadJournalStream(unsigned long long& device, unsigned long long& inode) {
  const char* text = std::getenv("JOURNAL_STREAM");
  if (text == nullptr) return false;
  auto number = [&text](unsigned long long& value) {
    value = 0;
    std::size_t digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) value = value * 10 + (*text - '0');
    return digits > 0 && digits < Console::kDecimalSize;
  };
  if (!number(device) || *text++ != ':') return false;
  return number(inode) && *text == '\0';
}

bool SameFile(int fd, unsigned long long device, unsigned long long inode) {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Learned once a run, by the first write that asks; a second that asks
// meanwhile learns the same. Async-signal-safe: getenv only reads the
// environment, which nothing here changes.
bool ToJournal(int fd) {
  if (!journal.known.load()) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (ReadJournalStream(device, inode)) {
      journal.output.store(SameFile(STDOUT_FILENO, device, inode));
      journal.errors.store(SameFile(STDERR_FILENO, device, inode));
    }
    journal.known.store(true);
  }
  return fd == STDOUT_FILENO ? journal.output.load() : journal.errors.load();
}

void PutPrefix(Console::Priority priority, char* out) {
  out[0] = '<';
  out[1] = static_cast<char>(priority);
  out[2] = '>';
}

// The prefix for `priority` into `out` when `byte` begins a line of console
// text on the journal's stream; the count of bytes put.
std::size_t TextPrefix(Console::Priority priority, unsigned char byte, char* out) {
  std::size_t used = 0;
  if (journal.line.load() == kNoLine) {
    PutPrefix(priority, out);
    used = kPrefixSize;
    journal.line.store(kTextLine);
  }
  if (byte == '\n' || byte == '\0') journal.line.store(kNoLine);
  return used;
}

// Where a writer of lines begins: at a line start of its own (whole lines,
// which may come from a signal handler), or where the last piece of a
// report, on one thread, left off.
enum class LineStart { kOwn, kAfterPiece };

// Lines for the journal's stream, `endLine` adding an LF, with the prefix at
// each line start, through `put` in pieces. After a piece that did not go
// out the lines are still followed to their end: a line that journald may
// have open then gets a prefix inside it, which is harmless, and a line of
// its own never lacks one. Async-signal-safe.
template <typename PutProc>
bool PutLines(const char* bytes, std::size_t count, bool endLine, LineStart start,
              Console::Priority priority, PutProc put) {
  char out[256];
  std::size_t used = 0;
  bool wentOut = true;
  int textLine = kTextLine;
  if (journal.line.compare_exchange_strong(textLine, kNoLine)) out[used++] = '\n';
  bool atStart = start == LineStart::kOwn || journal.line.load() == kNoLine;
  for (std::size_t i = 0; i < count + (endLine ? 1 : 0); ++i) {
    if (used + kPrefixSize + 1 > sizeof out) {
      wentOut = wentOut && put(out, used);
      used = 0;
    }
    char byte = i < count ? bytes[i] : '\n';
    if (atStart) {
      PutPrefix(priority, out + used);
      used += kPrefixSize;
    }
    out[used++] = byte;
    atStart = byte == '\n' || byte == '\0';
  }
  if (start == LineStart::kAfterPiece) journal.line.store(atStart ? kNoLine : kPieceLine);
  return wentOut && put(out, used);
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

std::size_t FormatDecimal(unsigned long long value, char* out) {
  char reversed[kDecimalSize];
  std::size_t count = 0;
  do reversed[count++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  out[count] = '\0';
  return count;
}

bool IsTerminal() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

bool WriteStandard(int fd, const char* bytes, std::size_t count, Priority priority) {
  if (!ToJournal(fd)) return WriteBytes(fd, bytes, count);
  return PutLines(bytes, count, false, LineStart::kAfterPiece, priority,
                  [fd](const char* out, std::size_t used) { return WriteBytes(fd, out, used); });
}

bool WriteUnfiltered(const char* bytes, std::size_t count, Priority priority) {
  if (!ToJournal(STDOUT_FILENO)) return Put(bytes, count);
  return PutLines(bytes, count, false, LineStart::kOwn, priority,
                  [](const char* out, std::size_t used) { return Put(out, used); });
}

void WriteErrorLineNoWait(const char* text, std::size_t length, Priority priority) {
  if (!ToJournal(STDERR_FILENO)) {
    Put(errors, text, length, Patience::kNone);
    Put(errors, "\n", 1, Patience::kNone);
    return;
  }
  PutLines(text, length, true, LineStart::kOwn, priority, [](const char* out, std::size_t used) {
    return Put(errors, out, used, Patience::kNone);
  });
}

void StartClosing() { closing.store(true); }

bool OutputIsJournal() { return ToJournal(STDOUT_FILENO); }

namespace {

constexpr char kReverseOn[] = "\x1b[7m";
constexpr char kReverseOff[] = "\x1b[27m";

// Console text, up to its first NUL unless `throughNul`; with `reverse`, on
// a terminal, between the sequences that turn reverse video on and off.
void WriteText(const char* text, std::size_t length, bool throughNul, Priority priority,
               bool reverse = false) {
  TextGuard guard;
  if (showControls < 0) showControls = IsTerminal() ? 1 : 0;
  if (reverse && onTerminal < 0) onTerminal = IsTerminal() ? 1 : 0;
  reverse = reverse && onTerminal == 1;
  bool toJournal = ToJournal(STDOUT_FILENO);
  char out[1024];
  std::size_t used = 0;
  if (reverse) {
    std::memcpy(out, kReverseOn, sizeof kReverseOn - 1);
    used = sizeof kReverseOn - 1;
  }
  for (std::size_t i = 0; i < length && (throughNul || text[i] != '\0'); ++i) {
    if (used + 2 * ControlFilter::kShownLimit + kPrefixSize > sizeof out) {
      Put(out, used);
      used = 0;
    }
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (toJournal) used += TextPrefix(priority, byte, out + used);
    if (byte == '\n') used += Append('\r', out + used);
    used += Append(byte, out + used);
  }
  if (reverse) {
    if (used + sizeof kReverseOff > sizeof out) {
      Put(out, used);
      used = 0;
    }
    std::memcpy(out + used, kReverseOff, sizeof kReverseOff - 1);
    used += sizeof kReverseOff - 1;
  }
  Put(out, used);
}

}  // namespace

void Write(const char* text, std::size_t length, Priority priority) {
  WriteText(text, length, false, priority);
}

void Write(const char* text, Priority priority) { Write(text, SIZE_MAX, priority); }

void WriteThroughNuls(const char* text, std::size_t length, Priority priority) {
  WriteText(text, length, true, priority);
}

void WriteReverse(const char* text, std::size_t length, Priority priority) {
  WriteText(text, length, true, priority, true);
}

void ShowControlsAlways() {
  TextGuard guard;
  showControls = 1;
}

bool OutputIsTerminal() { return IsTerminal(); }

void LineEnd() { WriteText("\n", 1, true, Priority::kInfo); }

void WriteLine(const char* text, Priority priority) {
  Write(text, priority);
  WriteText("\n", 1, true, priority);
}

void WriteErrorNoWait(const char* text, std::size_t length, Priority priority) {
  if (!ToJournal(STDERR_FILENO)) {
    Put(errors, text, length, Patience::kNone);
    return;
  }
  PutLines(text, length, false, LineStart::kOwn, priority, [](const char* out, std::size_t used) {
    return Put(errors, out, used, Patience::kNone);
  });
}

void Report(const char* text, std::size_t length, Priority priority) {
  WriteStandard(STDERR_FILENO, text, length, priority);
}

}  // namespace Console

namespace ConsoleTesting {

void StreamsReplaced() {
  TextGuard guard;
  for (Stream* stream : {&output, &errors}) {
    int old = stream->own.exchange(-1);
    if (old >= 0) close(old);
    stream->way.store(kNotYetKnown);
  }
  showControls = -1;
}

}  // namespace ConsoleTesting
