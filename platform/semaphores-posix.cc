#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "platform/internal.h"
#include "platform/process.h"
#include "platform/semaphores.h"

// Both kinds are a 32-bit word and the kernel's futex calls on it: taking a
// free mutex, posting an event nobody waits for, and the waits that find
// what they wait for make no system call. The words are std::atomic, so
// that the happens-before of every handover is the atomics' and visible to
// ThreadSanitizer; the futex calls only sleep and wake.
namespace {

// A waiter that finds the mutex taken tries this many times more before it
// sleeps: the system's locks are held for a few hundred nanoseconds.
constexpr int kSpinCount = 100;

// Mutex word: 0 free, 1 taken, 2 taken and someone may sleep on it.
struct MutexSem {
  std::atomic<std::uint32_t> state;
};

// Event word: the posts since the last reset (0: reset), saturating;
// waiters counts the threads that may sleep on it, so that a post with none
// makes no system call.
struct EventSem {
  std::atomic<std::uint32_t> posts;
  std::atomic<std::uint32_t> waiters;
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// A handle of 0 is what a creation that ran out of memory leaves behind; using
// it is a null reference used, as the callers do not look at creation results.
MutexSem* MutexOf(HMTX handle) {
  if (handle == 0) Process::ErrorStop(Process::kInvalidLocation);
  return reinterpret_cast<MutexSem*>(handle);
}

EventSem* EventOf(HEV handle) {
  if (handle == 0) Process::ErrorStop(Process::kInvalidLocation);
  return reinterpret_cast<EventSem*>(handle);
}

std::uint32_t* Word(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `expected`, until woken or the monotonic clock
// passes `deadline` (nullptr: no limit). False only when the time ran out;
// a wake-up, a changed word or a signal all return true, and the caller looks
// at the word again.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline) {
  long rc = syscall(SYS_futex, Word(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                    deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, Word(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool TryTake(MutexSem* sem) {
  std::uint32_t free = 0;
  return sem->state.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

// The mutex word's classic three states: a thread that has slept takes the
// mutex as "2", since others may still sleep behind it.
bool Take(MutexSem* sem, const timespec* deadline) {
  for (int i = 0; i < kSpinCount; ++i) {
    if (TryTake(sem)) return true;
    CpuRelax();
  }
  while (sem->state.exchange(2, std::memory_order_acquire) != 0) {
    if (!FutexWait(sem->state, 2, deadline)) {
      // One last try: the holder may have let go as the time ran out.
      std::uint32_t free = 0;
      return sem->state.compare_exchange_strong(free, 2, std::memory_order_acquire,
                                                std::memory_order_relaxed);
    }
  }
  return true;
}

}  // namespace

APIRET DosCreateMutexSem(const char*, HMTX* mutex, std::uint32_t, bool owned) {
  if (mutex == nullptr) return ERROR_INVALID_PARAMETER;
  *mutex = 0;
  MutexSem* sem = new (std::nothrow) MutexSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  sem->state.store(owned ? 1 : 0);
  *mutex = reinterpret_cast<HMTX>(sem);
  return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX mutex, std::uint32_t timeout) {
  MutexSem* sem = MutexOf(mutex);
  if (timeout == SEM_INDEFINITE_WAIT) {
    Take(sem, nullptr);
    return NO_ERROR;
  }
  if (timeout == SEM_IMMEDIATE_RETURN) return TryTake(sem) ? NO_ERROR : ERROR_TIMEOUT;
  timespec deadline = MonotonicDeadline(timeout);
  return Take(sem, &deadline) ? NO_ERROR : ERROR_TIMEOUT;
}

APIRET DosReleaseMutexSem(HMTX mutex) {
  MutexSem* sem = MutexOf(mutex);
  if (sem->state.exchange(0, std::memory_order_release) == 2) FutexWake(sem->state, 1);
  return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX mutex) {
  MutexSem* sem = MutexOf(mutex);
  // As a mutex still held cannot be destroyed, a taken one is refused.
  if (sem->state.load() != 0) return ResultFromErrno(EBUSY);
  delete sem;
  return NO_ERROR;
}

APIRET DosCreateEventSem(const char*, HEV* event, std::uint32_t, bool posted) {
  if (event == nullptr) return ERROR_INVALID_PARAMETER;
  *event = 0;
  EventSem* sem = new (std::nothrow) EventSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  sem->posts.store(posted ? 1 : 0);
  sem->waiters.store(0);
  *event = reinterpret_cast<HEV>(sem);
  return NO_ERROR;
}

// Posting an event that is already posted leaves it posted and only counts
// the post; it succeeds like the first. Only the post that ends the reset
// state can find sleepers, since a waiter sleeps only while the count is 0.
APIRET DosPostEventSem(HEV event) {
  EventSem* sem = EventOf(event);
  std::uint32_t before = sem->posts.load(std::memory_order_relaxed);
  while (!sem->posts.compare_exchange_weak(before, before == UINT32_MAX ? before : before + 1,
                                           std::memory_order_seq_cst)) {
  }
  if (before == 0 && sem->waiters.load(std::memory_order_seq_cst) > 0) {
    FutexWake(sem->posts, INT_MAX);
  }
  return NO_ERROR;
}

// A wait ends with success only once the count is above 0: a wake-up that
// finds the event reset again goes back to sleep. The waiter announces itself
// before it looks at the count, and the poster looks for waiters after it
// has counted, so one of the two always sees the other.
APIRET DosWaitEventSem(HEV event, std::uint32_t timeout) {
  EventSem* sem = EventOf(event);
  if (sem->posts.load(std::memory_order_acquire) != 0) return NO_ERROR;
  if (timeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
  timespec deadline{};
  if (timeout != SEM_INDEFINITE_WAIT) deadline = MonotonicDeadline(timeout);
  APIRET result = NO_ERROR;
  sem->waiters.fetch_add(1, std::memory_order_seq_cst);
  while (sem->posts.load(std::memory_order_seq_cst) == 0) {
    if (!FutexWait(sem->posts, 0, timeout == SEM_INDEFINITE_WAIT ? nullptr : &deadline) &&
        sem->posts.load(std::memory_order_acquire) == 0) {
      result = ERROR_TIMEOUT;
      break;
    }
  }
  sem->waiters.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

// Resetting an event that is already reset succeeds and reports 0 posts.
APIRET DosResetEventSem(HEV event, std::uint32_t* postCount) {
  EventSem* sem = EventOf(event);
  std::uint32_t posts = sem->posts.exchange(0, std::memory_order_acq_rel);
  if (postCount != nullptr) *postCount = posts;
  return NO_ERROR;
}

APIRET DosCloseEventSem(HEV event) {
  delete EventOf(event);
  return NO_ERROR;
}
