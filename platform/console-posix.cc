#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/utf8.h"

// How a console nobody reads holds the program back until a break, and not
// after it. Until the program starts to close, a write to standard output
// blocks as usual: a stalled console holds splitlog back, as it should. A
// break cuts a write that waits short (the signal), and one that is about to
// start cannot wait either: the handler makes standard output non-blocking
// for the moment of that write, which puts it back. From then on every write
// first waits for room in poll, at most until the closing time is up, and is
// then made without waiting: standard output, which the shell shares, is
// non-blocking only for the moment of each such write.
namespace {

// The end of the closing time on the monotonic clock, in nanoseconds; 0 until
// the program starts to close.
std::atomic<long long> closingDeadline{0};
// The thread that takes the breaks is in a write that may block, and
// StartClosing made standard output non-blocking under it.
std::atomic<bool> inBlockingWrite{false};
std::atomic<bool> madeNonBlocking{false};

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool Closing() { return closingDeadline.load() != 0; }

void PutBackBlocking() {
  if (!madeNonBlocking.exchange(false)) return;
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

ssize_t WriteWithoutWaiting(const char* bytes, std::size_t count) {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  bool set = flags >= 0 && (flags & O_NONBLOCK) == 0;
  if (set) fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  ssize_t written = write(STDOUT_FILENO, bytes, count);
  int error = errno;
  if (set) fcntl(STDOUT_FILENO, F_SETFL, flags);
  PutBackBlocking();
  errno = error;
  return written;
}

// Waits until standard output takes bytes: as long as that takes until the
// program starts to close (a break ends the wait on the thread that takes
// the breaks), and then until the closing time is up. False when it is, or
// when the wait fails.
bool WaitForRoom() {
  for (;;) {
    int limit = -1;
    if (Closing()) {
      long long left = closingDeadline.load() - Now();
      if (left <= 0) return false;
      limit = static_cast<int>((left + 999999) / 1000000);
    }
    int breakFd = limit < 0 && Process::TakesBreaks() ? Process::BreakFd() : -1;
    pollfd wanted[2] = {{STDOUT_FILENO, POLLOUT, 0}, {breakFd, POLLIN, 0}};
    int ready = poll(wanted, breakFd >= 0 ? 2 : 1, limit);
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
    if (ready > 0 && wanted[0].revents != 0) return true;
    // A break: it is closing time now, if the handler has not said so yet.
    if (ready > 0) Console::StartClosing();
  }
}

// One write: blocking until the program starts to close, without waiting
// after; ETIMEDOUT once the closing time is up.
ssize_t WriteOnce(const char* bytes, std::size_t count) {
  if (Closing()) {
    if (WaitForRoom()) return WriteWithoutWaiting(bytes, count);
    errno = ETIMEDOUT;
    return -1;
  }
  if (!Process::TakesBreaks()) return write(STDOUT_FILENO, bytes, count);
  inBlockingWrite.store(true);
  ssize_t written = -1;
  errno = EINTR;  // a break just before: the next try is a closing one
  if (!Closing()) written = write(STDOUT_FILENO, bytes, count);
  int error = errno;
  inBlockingWrite.store(false);
  PutBackBlocking();
  errno = error;
  return written;
}

// A failed console write has no remedy and no one to report to, so the rest
// of the bytes is dropped.
bool Put(const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = WriteOnce(bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // Standard output may have been non-blocking from the start.
    if (written < 0 && errno == EAGAIN && (Closing() || WaitForRoom())) continue;
    return false;
  }
  return true;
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
int showControls = -1;  // -1 until the first write
Console::ControlFilter filter{};

std::size_t Append(unsigned char byte, char* out) {
  if (showControls != 0) return Console::ShowControls(filter, byte, out);
  out[0] = static_cast<char>(byte);
  return 1;
}

const char kHexDigits[] = "0123456789ABCDEF";

// A byte that is no part of a character.
std::size_t ShowAlone(unsigned char byte, char* out) {
  if (byte == '\t' || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F) ||
      byte >= 0xA0) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  if (byte < 0x20 || byte == 0x7F) {
    out[0] = '^';
    out[1] = byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
    return 2;
  }
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHexDigits[byte >> 4];
  out[3] = kHexDigits[byte & 0xF];
  return 4;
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

bool WriteUnfiltered(const char* bytes, std::size_t count) { return Put(bytes, count); }

void StartClosing() {
  int savedErrno = errno;
  long long none = 0;
  long long deadline = Now() + static_cast<long long>(kClosingWaitMs) * 1000000LL;
  closingDeadline.compare_exchange_strong(none, deadline);
  if (inBlockingWrite.load()) {
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
        fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0)
      madeNonBlocking.store(true);
  }
  errno = savedErrno;
}

std::size_t ShowControls(ControlFilter& filter, unsigned char byte, char* out) {
  std::size_t used = 0;
  if (filter.heldCount > 0) {
    if (Utf8::Continues(filter.held[0], filter.heldCount, byte)) {
      filter.held[filter.heldCount++] = byte;
      if (filter.heldCount < filter.length) return 0;
      filter.heldCount = 0;
      // A C1 control, shown by its code point.
      if (Utf8::IsC1Control(Utf8::CodePoint(filter.held, filter.length))) {
        std::memcpy(out, "\\u00", 4);
        out[4] = kHexDigits[filter.held[1] >> 4];
        out[5] = kHexDigits[filter.held[1] & 0xF];
        return 6;
      }
      std::memcpy(out, filter.held, filter.length);
      return filter.length;
    }
    used = FinishControls(filter, out);
  }
  unsigned length = Utf8::CharacterLength(byte);
  if (length == 0) return used + ShowAlone(byte, out + used);
  filter.held[0] = byte;
  filter.heldCount = 1;
  filter.length = length;
  return used;
}

// Held bytes that never became a character are each shown on their own.
std::size_t FinishControls(ControlFilter& filter, char* out) {
  std::size_t used = 0;
  for (unsigned i = 0; i < filter.heldCount; ++i) used += ShowAlone(filter.held[i], out + used);
  filter.heldCount = 0;
  return used;
}

namespace {

// Console text, up to its first NUL unless `throughNul`.
void WriteText(const char* text, std::size_t length, bool throughNul) {
  TextGuard guard;
  if (showControls < 0) showControls = IsTerminal() ? 1 : 0;
  char out[1024];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length && (throughNul || text[i] != '\0'); ++i) {
    if (used + 2 * kShownLimit > sizeof out) {
      Put(out, used);
      used = 0;
    }
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') used += Append('\r', out + used);
    used += Append(byte, out + used);
  }
  Put(out, used);
}

}  // namespace

void Write(const char* text, std::size_t length) { WriteText(text, length, false); }

void Write(const char* text) { Write(text, SIZE_MAX); }

void WriteWhole(const char* text, std::size_t length) { WriteText(text, length, true); }

void LineEnd() {
  TextGuard guard;
  if (showControls < 0) showControls = IsTerminal() ? 1 : 0;
  char out[2 * kShownLimit];
  std::size_t used = Append('\r', out);
  used += Append('\n', out + used);
  Put(out, used);
}

void WriteLine(const char* text) {
  Write(text);
  LineEnd();
}

void WriteError(const char* text, std::size_t length) { WriteBytes(STDERR_FILENO, text, length); }

}  // namespace Console
