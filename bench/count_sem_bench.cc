// CountSem between two tasks: a Signal that finds no waiter and the Wait
// that takes its unit, on one task; and a ping-pong in which each Signal
// wakes the other task from its Wait.
#include <benchmark/benchmark.h>

#include "support/count_sem.h"
#include "support/locks.h"
#include "support/tasks.h"

namespace {

void BM_SignalThenWait(benchmark::State& state) {
  static CountSem::Semaphore* s = [] {
    CountSem::Semaphore* created;
    CountSem::Create(created, 0);
    return created;
  }();
  for (auto _ : state) {
    CountSem::Signal(s);
    CountSem::Wait(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalThenWait);

struct PingPong {
  CountSem::Semaphore* ping;
  CountSem::Semaphore* pong;
};

void Ponger(std::uintptr_t param) {
  PingPong* p = reinterpret_cast<PingPong*>(param);
  for (;;) {
    CountSem::Wait(p->ping);
    CountSem::Signal(p->pong);
  }
}

// Each iteration is a round trip: two Signals that each wake a sleeping task.
void BM_SignalWaitPingPong(benchmark::State& state) {
  static PingPong* p = [] {
    PingPong* created = new PingPong;
    CountSem::Create(created->ping, 0);
    CountSem::Create(created->pong, 0);
    Tasks::CreateTaskWithParam(Ponger, 3, "Ponger", reinterpret_cast<std::uintptr_t>(created));
    return created;
  }();
  for (auto _ : state) {
    CountSem::Signal(p->ping);
    CountSem::Wait(p->pong);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalWaitPingPong)->UseRealTime();

void BM_LockObtainRelease(benchmark::State& state) {
  static Lock lock = [] {
    Lock created;
    Locks::Create(created);
    return created;
  }();
  for (auto _ : state) {
    Locks::Obtain(lock);
    Locks::Release(lock);
  }
}
BENCHMARK(BM_LockObtainRelease);

}  // namespace
