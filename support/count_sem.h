#pragma once
#include <cstdint>

#include "support/locks.h"

// Counting semaphores on which tasks wait first come, first served. A waiting
// task sleeps on its own wake event (support/tasks.h); each Signal hands one
// unit to the task that has waited longest, or keeps it in the count.
namespace CountSem {

struct WaitNode {
  std::uint32_t taskId;
  WaitNode* next;
};

struct Semaphore {
  std::int32_t count;  // units when 0 or more, else minus the number of waiters
  Lock guard;
  WaitNode* firstWaiter;
  WaitNode* lastWaiter;
};

void Initialize();  // once; initialises Tasks first
void Create(Semaphore*& s, std::uint32_t initialCount);
void Destroy(Semaphore*& s);
void Wait(Semaphore* s);
void WaitTimed(Semaphore* s, std::int32_t timeout, bool& timedOut);
void Signal(Semaphore* s);

}  // namespace CountSem
