#include "support/count_sem.h"

#include <cstdint>
#include <limits>
#include <new>

#include "platform/process.h"
#include "support/tasks.h"
#include "support/word_ops.h"

namespace CountSem {

namespace {

bool initialized = false;

constexpr std::int32_t kLowestCount = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kHighestCount = std::numeric_limits<std::int32_t>::max();

// With guard held: count leaving the signed 32-bit range is an overflow.
void CountDown(Semaphore* s) {
  if (s->count == kLowestCount) Process::ErrorStop(Process::kOverflow);
  s->count -= 1;
}

void CountUp(Semaphore* s) {
  if (s->count == kHighestCount) Process::ErrorStop(Process::kOverflow);
  s->count += 1;
}

// With guard held: queues a node for the task `id` at the tail.
WaitNode* QueueWaiter(Semaphore* s, std::uint32_t id) {
  WaitNode* node = new (std::nothrow) WaitNode{id, nullptr};
  WordOps::Check(node != nullptr, "wait node allocation failed");
  if (s->lastWaiter != nullptr) {
    s->lastWaiter->next = node;
  } else {
    s->firstWaiter = node;
  }
  s->lastWaiter = node;
  return node;
}

}  // namespace

void Initialize() {
  if (initialized) return;
  initialized = true;
  Tasks::Initialize();
}

void Create(Semaphore*& s, std::uint32_t initialCount) {
  if (initialCount > static_cast<std::uint32_t>(kHighestCount)) {
    Process::ErrorStop(Process::kValueOutOfRange);
  }
  Semaphore* record = new (std::nothrow) Semaphore;
  WordOps::Check(record != nullptr, "semaphore allocation failed");
  Locks::Create(record->guard);
  record->count = static_cast<std::int32_t>(initialCount);
  record->firstWaiter = nullptr;
  record->lastWaiter = nullptr;
  s = record;
}

void Destroy(Semaphore*& s) {
  if (s == nullptr) Process::ErrorStop(Process::kInvalidLocation);
  Locks::Destroy(s->guard);
  delete s;
  s = nullptr;
}

void Wait(Semaphore* s) {
  if (s == nullptr) Tasks::Fatal("Wait on nonexistent semaphore");
  Locks::Obtain(s->guard);
  CountDown(s);
  if (s->count >= 0) {
    Locks::Release(s->guard);
    return;
  }
  std::uint32_t id = Tasks::CurrentTaskId();
  QueueWaiter(s, id);
  Locks::Release(s->guard);
  if (Tasks::Block(id, SEM_INDEFINITE_WAIT)) Tasks::Fatal("Semaphore Wait failure");
  // The Signal that woke this task has handed it the unit and freed its node.
}

void Signal(Semaphore* s) {
  for (;;) {
    if (s == nullptr) Tasks::Fatal("Signal on nonexistent semaphore");
    Locks::Obtain(s->guard);
    CountUp(s);
    if (s->count > 0) {
      Locks::Release(s->guard);
      return;
    }
    WaitNode* node = s->firstWaiter;
    s->firstWaiter = node->next;
    if (s->firstWaiter == nullptr) s->lastWaiter = nullptr;
    std::uint32_t id = node->taskId;
    delete node;
    Locks::Release(s->guard);
    if (Tasks::Wake(id)) return;
    // The waiter has gone: the unit passes to the next one, or stays in the
    // count, and this increment makes up for the gone waiter's decrement.
  }
}

void WaitTimed(Semaphore* s, std::int32_t timeout, bool& timedOut) {
  if (timeout <= 0) timeout = 1;
  if (s == nullptr) Tasks::Fatal("Wait on nonexistent semaphore");
  Locks::Obtain(s->guard);
  CountDown(s);
  if (s->count >= 0) {
    timedOut = false;
    Locks::Release(s->guard);
    return;
  }
  std::uint32_t id = Tasks::CurrentTaskId();
  WaitNode* ownNode = QueueWaiter(s, id);
  Locks::Release(s->guard);

  timedOut = Tasks::Block(id, static_cast<std::uint32_t>(timeout));

  bool handedOver = false;
  Locks::Obtain(s->guard);
  if (timedOut) {
    // The node is known by its address; the task id as well guards against
    // another waiter's node that took the address after a Signal freed ours.
    WaitNode* before = nullptr;
    WaitNode* node = s->firstWaiter;
    while (node != nullptr && !(node == ownNode && node->taskId == id)) {
      before = node;
      node = node->next;
    }
    if (node != nullptr) {
      CountUp(s);
      if (before != nullptr) {
        before->next = node->next;
      } else {
        s->firstWaiter = node->next;
      }
      if (s->lastWaiter == node) s->lastWaiter = before;
      delete node;
    } else {
      // A Signal took the node after the time ran out: it has counted the
      // unit as handed over and posts (or has posted) the wake event.
      handedOver = true;
    }
  }
  Locks::Release(s->guard);
  if (handedOver) {
    // Taking the unit and consuming its wake-up leaves no stale post behind
    // to end the task's next Block without a unit.
    Tasks::Block(id, SEM_INDEFINITE_WAIT);
    timedOut = false;
  }
}

}  // namespace CountSem
