#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/internal.h"
#include "platform/notify.h"
#include "platform/semaphores.h"
#include "platform/threads.h"

// Why one pending slot and not a queue: the manager keeps only the latest
// value of each name, so the history of states is worth nothing to it, and a
// slot has a fixed size however long the manager reads nothing. The slot's
// mutex is held only across copying text and one send that cannot wait
// (MSG_DONTWAIT), so a program's lock may be held around a Post. The end's
// last try is a platform clean-up, which may run in a signal handler: it
// takes the slot only when it is free (one atomic exchange), and gives up
// at once when it is not.
namespace Notify {

namespace {

constexpr std::uint32_t kFirstPause = 100;  // milliseconds
constexpr std::uint32_t kLastPause = 10000;
constexpr std::uint32_t kRetryStackSize = 64 * 1024;

// Filled once by Initialize; a length of 0 means that nothing is sent.
sockaddr_un address;
socklen_t addressLength = 0;
int sender = -1;

HMTX slotLock = 0;
// Under slotLock: the state not sent yet (a length of 0 for none), and
// whether the retry thread has been told of it.
char pending[kStateSize];
std::size_t pendingLength = 0;
bool retrying = false;
// Posted when a state is left pending with no retry under way.
HEV retryArmed = 0;
// From the end's last try on, nothing is taken or sent any more.
std::atomic<bool> ended{false};

std::size_t LineEnd(const char* text, std::size_t length, std::size_t start) {
  while (start < length && text[start] != '\n') ++start;
  return start;
}

// A line's name is what comes before its '=', with the '='.
std::size_t NameLength(const char* line, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (line[i] == '=') return i + 1;
  return length;
}

bool HasLineNamed(const char* text, std::size_t length, const char* name, std::size_t nameLength) {
  for (std::size_t start = 0; start < length;) {
    std::size_t end = LineEnd(text, length, start);
    if (NameLength(text + start, end - start) == nameLength &&
        std::memcmp(text + start, name, nameLength) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The pending lines that `state` does not name again, in their order, then
// `state`; should they not all fit, the later ones of them go.
void Merge(const char* state, std::size_t length) {
  char merged[kStateSize];
  std::size_t used = 0;
  for (std::size_t start = 0; start < pendingLength;) {
    const char* line = pending + start;
    std::size_t end = LineEnd(pending, pendingLength, start);
    std::size_t lineLength = end - start;
    start = end + 1;
    if (lineLength == 0 || HasLineNamed(state, length, line, NameLength(line, lineLength)))
      continue;
    if (used + lineLength + 1 + length > kStateSize) break;
    std::memcpy(merged + used, line, lineLength);
    used += lineLength;
    merged[used++] = '\n';
  }
  std::memcpy(merged + used, state, length);
  used += length;
  std::memcpy(pending, merged, used);
  pendingLength = used;
}

enum class Outcome { kNothingPending, kDone, kQueueFull };

// Under slotLock. Sent or given up, the slot is empty after it; only a full
// queue leaves the state pending.
Outcome SendPending() {
  if (pendingLength == 0) return Outcome::kNothingPending;
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
  ssize_t sent;
  do {
    sent = sendto(sender, pending, pendingLength, MSG_DONTWAIT | MSG_NOSIGNAL, to, addressLength);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kQueueFull;
  pendingLength = 0;
  retrying = false;
  return Outcome::kDone;
}

// Sleeps with no time limit until a state is left pending, then tries it
// after each pause until the slot is empty. A state left pending anew (after
// a send went) starts again from the first pause.
void RetryPending(std::uintptr_t) {
  std::uint32_t pause = SEM_INDEFINITE_WAIT;
  for (;;) {
    if (DosWaitEventSem(retryArmed, pause) == NO_ERROR) {
      DosResetEventSem(retryArmed, nullptr);
      pause = kFirstPause;
      continue;
    }
    DosRequestMutexSem(slotLock, SEM_INDEFINITE_WAIT);
    bool full = !ended.load() && SendPending() == Outcome::kQueueFull;
    DosReleaseMutexSem(slotLock);
    if (!full) {
      pause = SEM_INDEFINITE_WAIT;
    } else {
      pause = pause >= kLastPause / 2 ? kLastPause : pause * 2;
    }
  }
}

// The last try, on every end of the program; async-signal-safe.
void SendAtEnd() {
  int savedErrno = errno;
  if (DosRequestMutexSem(slotLock, SEM_IMMEDIATE_RETURN) == NO_ERROR) {
    if (!ended.load()) SendPending();
    pendingLength = 0;
    ended.store(true);
    DosReleaseMutexSem(slotLock);
  } else {
    ended.store(true);
  }
  errno = savedErrno;
}

}  // namespace

void Initialize() {
  addressLength = 0;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  std::size_t length = std::strlen(name);
  if (length < 2) return;
  socklen_t size = SetSocketAddress(address, name, length);
  if (size == 0) return;
  // An abstract name is counted by its length, not ended by a NUL.
  if (name[0] == '@') address.sun_path[0] = '\0';

  sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sender < 0) return;
  if (DosCreateMutexSem(nullptr, &slotLock, 0, false) != NO_ERROR ||
      DosCreateEventSem(nullptr, &retryArmed, 0, false) != NO_ERROR) {
    close(sender);
    return;
  }
  addressLength = size;
  Process::AddPlatformCleanup(SendAtEnd);
  // Without the thread, a pending state waits for the next notification or
  // the end.
  TID retryThread = 0;
  DosCreateThread(&retryThread, RetryPending, 0, CREATE_READY, kRetryStackSize);
}

void Post(const char* state) {
  if (addressLength == 0) return;
  std::size_t length = std::strlen(state);
  if (length == 0 || length > kStateSize) return;
  DosRequestMutexSem(slotLock, SEM_INDEFINITE_WAIT);
  if (!ended.load()) Merge(state, length);
  DosReleaseMutexSem(slotLock);
}

void Flush() {
  if (addressLength == 0) return;
  DosRequestMutexSem(slotLock, SEM_INDEFINITE_WAIT);
  if (!ended.load() && SendPending() == Outcome::kQueueFull && !retrying) {
    retrying = true;
    DosPostEventSem(retryArmed);
  }
  DosReleaseMutexSem(slotLock);
}

void Send(const char* state) {
  Post(state);
  Flush();
}

}  // namespace Notify
