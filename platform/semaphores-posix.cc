#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "platform/process.h"
#include "platform/semaphores.h"

namespace {

struct MutexSem {
  pthread_mutex_t mutex;
};

struct EventSem {
  pthread_mutex_t mutex;
  pthread_cond_t posted;  // broadcast on every post
  bool isPosted;
  std::uint32_t postCount;  // posts since the last reset
};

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

// The moment `milliseconds` from now on `clock`.
timespec DeadlineAfter(clockid_t clock, std::uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

APIRET DosCreateMutexSem(const char*, HMTX* mutex, std::uint32_t, bool owned) {
  if (mutex == nullptr) return ERROR_INVALID_PARAMETER;
  *mutex = 0;
  MutexSem* sem = new (std::nothrow) MutexSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  int rc = pthread_mutex_init(&sem->mutex, nullptr);
  if (rc != 0) {
    delete sem;
    return ResultFromErrno(rc);
  }
  if (owned) pthread_mutex_lock(&sem->mutex);
  *mutex = reinterpret_cast<HMTX>(sem);
  return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX mutex, std::uint32_t timeout) {
  MutexSem* sem = MutexOf(mutex);
  int rc;
  if (timeout == SEM_INDEFINITE_WAIT) {
    rc = pthread_mutex_lock(&sem->mutex);
  } else if (timeout == SEM_IMMEDIATE_RETURN) {
    rc = pthread_mutex_trylock(&sem->mutex);
    if (rc == EBUSY) return ERROR_TIMEOUT;
  } else {
    // The wall clock, as pthread_mutex_timedlock is what every tool knows;
    // no caller in the programs asks for a time limit on a mutex.
    timespec deadline = DeadlineAfter(CLOCK_REALTIME, timeout);
    rc = pthread_mutex_timedlock(&sem->mutex, &deadline);
  }
  if (rc == ETIMEDOUT) return ERROR_TIMEOUT;
  return rc == 0 ? NO_ERROR : ResultFromErrno(rc);
}

APIRET DosReleaseMutexSem(HMTX mutex) {
  int rc = pthread_mutex_unlock(&MutexOf(mutex)->mutex);
  return rc == 0 ? NO_ERROR : ResultFromErrno(rc);
}

APIRET DosCloseMutexSem(HMTX mutex) {
  MutexSem* sem = MutexOf(mutex);
  int rc = pthread_mutex_destroy(&sem->mutex);
  if (rc != 0) return ResultFromErrno(rc);
  delete sem;
  return NO_ERROR;
}

APIRET DosCreateEventSem(const char*, HEV* event, std::uint32_t, bool posted) {
  if (event == nullptr) return ERROR_INVALID_PARAMETER;
  *event = 0;
  EventSem* sem = new (std::nothrow) EventSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_condattr_t attributes;
  int rc = pthread_condattr_init(&attributes);
  if (rc == 0) rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&sem->posted, &attributes);
  pthread_condattr_destroy(&attributes);
  if (rc != 0) {
    delete sem;
    return ResultFromErrno(rc);
  }
  rc = pthread_mutex_init(&sem->mutex, nullptr);
  if (rc != 0) {
    pthread_cond_destroy(&sem->posted);
    delete sem;
    return ResultFromErrno(rc);
  }
  sem->isPosted = posted;
  sem->postCount = posted ? 1 : 0;
  *event = reinterpret_cast<HEV>(sem);
  return NO_ERROR;
}

// Posting an event that is already posted leaves it posted and only counts
// the post; it succeeds like the first.
APIRET DosPostEventSem(HEV event) {
  EventSem* sem = EventOf(event);
  pthread_mutex_lock(&sem->mutex);
  sem->isPosted = true;
  sem->postCount += 1;
  pthread_cond_broadcast(&sem->posted);
  pthread_mutex_unlock(&sem->mutex);
  return NO_ERROR;
}

// The condition variable may wake without a post; only the posted state ends
// the wait with success, so such a wake-up goes back to waiting.
APIRET DosWaitEventSem(HEV event, std::uint32_t timeout) {
  EventSem* sem = EventOf(event);
  APIRET result = NO_ERROR;
  pthread_mutex_lock(&sem->mutex);
  if (timeout == SEM_INDEFINITE_WAIT) {
    while (!sem->isPosted) pthread_cond_wait(&sem->posted, &sem->mutex);
  } else {
    // The monotonic clock, which a change of the wall clock cannot move.
    timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, timeout);
    while (!sem->isPosted) {
      int rc = pthread_cond_timedwait(&sem->posted, &sem->mutex, &deadline);
      if (rc == ETIMEDOUT && !sem->isPosted) {
        result = ERROR_TIMEOUT;
        break;
      }
    }
  }
  pthread_mutex_unlock(&sem->mutex);
  return result;
}

// Resetting an event that is already reset succeeds and reports 0 posts.
APIRET DosResetEventSem(HEV event, std::uint32_t* postCount) {
  EventSem* sem = EventOf(event);
  pthread_mutex_lock(&sem->mutex);
  if (postCount != nullptr) *postCount = sem->postCount;
  sem->isPosted = false;
  sem->postCount = 0;
  pthread_mutex_unlock(&sem->mutex);
  return NO_ERROR;
}

APIRET DosCloseEventSem(HEV event) {
  EventSem* sem = EventOf(event);
  pthread_cond_destroy(&sem->posted);
  pthread_mutex_destroy(&sem->mutex);
  delete sem;
  return NO_ERROR;
}
