#include "support/locks.h"

namespace Locks {
// Result codes are not looked at: a failing mutex call has no remedy here.
void Create(Lock& lock) { DosCreateMutexSem(nullptr, &lock, 0, false); }
void Destroy(Lock& lock) { DosCloseMutexSem(lock); }
void Obtain(Lock lock) { DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT); }
void Release(Lock lock) { DosReleaseMutexSem(lock); }
}  // namespace Locks
