#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "platform/internal.h"
#include "platform/threads.h"

namespace {

// The hand-over between DosCreateThread and the new thread. The new thread
// publishes its kernel id and then waits until it is released (at once for a
// ready thread, by DosResumeThread for a suspended one); it frees the record
// before it runs its entry.
struct ThreadStart {
  ThreadEntry entry;
  std::uintptr_t param;
  TID tid;            // 0 until the new thread has published it
  bool released;      // the new thread may run its entry
  ThreadStart* next;  // in suspendedThreads
};

// Thread starts are rare, so one lock and one condition serve them all.
pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t startChanged = PTHREAD_COND_INITIALIZER;
ThreadStart* suspendedThreads = nullptr;

pthread_mutex_t processBlockLock = PTHREAD_MUTEX_INITIALIZER;
PIB processBlock;
bool processBlockFilled = false;

thread_local TIB2 threadBlock2;
thread_local TIB threadBlock;

void* ThreadMain(void* argument) {
  ThreadStart* start = static_cast<ThreadStart*>(argument);
  pthread_mutex_lock(&startLock);
  start->tid = static_cast<TID>(gettid());
  pthread_cond_broadcast(&startChanged);
  while (!start->released) pthread_cond_wait(&startChanged, &startLock);
  ThreadEntry entry = start->entry;
  std::uintptr_t param = start->param;
  pthread_mutex_unlock(&startLock);
  delete start;
  entry(param);
  return nullptr;
}

// Niceness from -20 (highest) to 19 (lowest).
int ClampNice(int nice) { return nice < -20 ? -20 : (nice > 19 ? 19 : nice); }

// The classes onto niceness, keeping their order (idle time below regular,
// regular below foreground server, foreground server below time critical);
// within a class, level 0 to 31 climbs through its band:
//   idle time          nice 19 .. 10
//   regular            nice  0 .. -5
//   foreground server  nice -6 .. -10
//   time critical      nice -11 .. -20
// A class change starts the thread at level 0 of the new class and applies the
// level change from there; class 0 (no change) moves the current niceness by
// the level change on the regular band's scale, about six levels a step.
int NiceFor(std::uint32_t priorityClass, std::int32_t delta, int currentNice) {
  int level = delta < 0 ? 0 : (delta > 31 ? 31 : delta);
  switch (priorityClass) {
    case PRTYC_IDLETIME:
      return 19 - level * 9 / 31;
    case PRTYC_REGULAR:
      return -(level * 5 / 31);
    case PRTYC_FOREGROUNDSERVER:
      return -6 - level * 4 / 31;
    case PRTYC_TIMECRITICAL:
      return -11 - level * 9 / 31;
    default:
      return ClampNice(currentNice - delta / 6);
  }
}

}  // namespace

APIRET DosCreateThread(TID* tid, ThreadEntry entry, std::uintptr_t param, std::uint32_t flags,
                       std::uint32_t stackSize) {
  if (tid == nullptr || entry == nullptr) return ERROR_INVALID_PARAMETER;
  ThreadStart* start = new (std::nothrow) ThreadStart{entry, param, 0, false, nullptr};
  if (start == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) {
    delete start;
    return ResultFromErrno(rc);
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    std::size_t size = stackSize;
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attributes, size);
    if (rc != 0) {
      pthread_attr_destroy(&attributes);
      delete start;
      return ResultFromErrno(rc);
    }
  }

  // The new thread inherits the signal mask, so blocking the breaks around
  // the creation leaves no moment in which a break could land on it.
  sigset_t previous;
  HoldBreaks(previous);
  pthread_t thread;
  rc = pthread_create(&thread, &attributes, ThreadMain, start);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    return ResultFromErrno(rc);
  }

  pthread_mutex_lock(&startLock);
  while (start->tid == 0) pthread_cond_wait(&startChanged, &startLock);
  *tid = start->tid;
  if (flags & CREATE_SUSPENDED) {
    start->next = suspendedThreads;
    suspendedThreads = start;
  } else {
    start->released = true;
    pthread_cond_broadcast(&startChanged);
  }
  pthread_mutex_unlock(&startLock);
  return NO_ERROR;
}

APIRET DosResumeThread(TID tid) {
  pthread_mutex_lock(&startLock);
  ThreadStart** link = &suspendedThreads;
  while (*link != nullptr && (*link)->tid != tid) link = &(*link)->next;
  ThreadStart* start = *link;
  if (start != nullptr) {
    *link = start->next;
    start->released = true;
    pthread_cond_broadcast(&startChanged);
  }
  pthread_mutex_unlock(&startLock);
  return start != nullptr ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

APIRET DosSetPriority(std::uint32_t scope, std::uint32_t priorityClass, std::int32_t delta,
                      TID tid) {
  if (scope != PRTYS_THREAD || priorityClass > PRTYC_FOREGROUNDSERVER) {
    return ERROR_INVALID_PARAMETER;
  }
  // On Linux the niceness of PRIO_PROCESS with a thread id is that thread's.
  id_t who = tid != 0 ? static_cast<id_t>(tid) : static_cast<id_t>(gettid());
  errno = 0;
  int current = getpriority(PRIO_PROCESS, who);
  if (current == -1 && errno != 0) return ResultFromErrno(errno);
  if (setpriority(PRIO_PROCESS, who, NiceFor(priorityClass, delta, current)) != 0) {
    return ResultFromErrno(errno);
  }
  return NO_ERROR;
}

APIRET NameThread(const char* name) {
  char shown[kThreadNameLength + 1] = {};
  for (std::size_t i = 0; i < kThreadNameLength && name[i] != '\0'; ++i) shown[i] = name[i];
  int rc = pthread_setname_np(pthread_self(), shown);
  return rc == 0 ? NO_ERROR : ResultFromErrno(rc);
}

// Only EXIT_THREAD is offered; the process ends through Process::End.
void DosExit(std::uint32_t, std::uint32_t) { pthread_exit(nullptr); }

namespace {
// A task's id is asked for on every wait, so each thread keeps its own once
// read; in a forked child the one thread forgets it and reads its own.
thread_local TID cachedTid = 0;
void ForgetTid() { cachedTid = 0; }
[[maybe_unused]] const int forgetOnFork = pthread_atfork(nullptr, nullptr, ForgetTid);
}  // namespace

// The process id is read afresh on every call, so that a forked child sees
// its own.
APIRET DosGetInfoBlocks(TIB** tib, PIB** pib) {
  if (tib != nullptr) {
    if (cachedTid == 0) cachedTid = static_cast<TID>(gettid());
    threadBlock2.tib2_ultid = cachedTid;
    threadBlock.tib_ptib2 = &threadBlock2;
    *tib = &threadBlock;
  }
  if (pib != nullptr) {
    pthread_mutex_lock(&processBlockLock);
    PID pid = static_cast<PID>(getpid());
    if (!processBlockFilled || processBlock.pib_ulpid != pid) {
      processBlock.pib_ulpid = pid;
      if (!processBlockFilled) processBlock.pib_ultype = PT_WINDOWABLEVIO;
      processBlockFilled = true;
    }
    pthread_mutex_unlock(&processBlockLock);
    *pib = &processBlock;
  }
  return NO_ERROR;
}
