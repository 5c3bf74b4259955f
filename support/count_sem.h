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
// An initial count above 2147483647 ends in the error stop (value out of
// range), and so does Destroy of a null semaphore (invalid location).
void Create(Semaphore*& s, std::uint32_t initialCount);
void Destroy(Semaphore*& s);
// Wait and WaitTimed are for tasks only; a null semaphore, here or in Signal,
// ends the program, and so does a count leaving the 32-bit range (overflow).
void Wait(Semaphore* s);
// Gives up after `timeout` ms (1 when 0 or less): timedOut is true when no
// unit was taken.
void WaitTimed(Semaphore* s, std::int32_t timeout, bool& timedOut);
void Signal(Semaphore* s);

}  // namespace CountSem
