#pragma once
#include "platform/semaphores.h"

// Mutual exclusion for the tasks. No caller takes a lock it already holds,
// so a plain mutex is all a lock needs to be.
using Lock = HMTX;

namespace Locks {
void Create(Lock& lock);
void Destroy(Lock& lock);
void Obtain(Lock lock);   // waits however long it takes
void Release(Lock lock);  // by the thread that obtained it
}  // namespace Locks
