/*
 * Checks event and mutex semaphores through their return codes, their time limits and their effect
 * on other threads. The tests with threads pass a struct on the test's own stack to a thread
 * function as an integer, and the two sides then signal each other through its atomic fields. A
 * thread's last access to the struct is the store that the test waits for, so the struct may go
 * once that store is seen.
 */
#include "platform/semaphores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/threads.h"
#include "tests/wait_until.h"

namespace {

TEST(EventSem, AWaitEndsOnlyAfterAPostAndTheResetCountsThePosts) {
  HEV event = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, false), 0u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DosWaitEventSem(event, 50), ERROR_TIMEOUT);
  // The bound is 10 ms under the 50 asked for, which leaves room for a wait that ends a little
  // early by this clock.
  EXPECT_GE(MillisecondsSince(start), 40);
  EXPECT_EQ(DosWaitEventSem(event, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);

  EXPECT_EQ(DosPostEventSem(event), 0u);
  EXPECT_EQ(DosPostEventSem(event), 0u);  // already posted: still a success
  EXPECT_EQ(DosWaitEventSem(event, SEM_INDEFINITE_WAIT), 0u);
  EXPECT_EQ(DosWaitEventSem(event, 0), 0u);  // stays posted until reset
  std::uint32_t posts = 99;
  EXPECT_EQ(DosResetEventSem(event, &posts), 0u);
  // Both posts count, though the second found the event already posted. This reset also sets the
  // count back, so the next one reports 0.
  EXPECT_EQ(posts, 2u);
  EXPECT_EQ(DosResetEventSem(event, &posts), 0u);
  EXPECT_EQ(posts, 0u);
  EXPECT_EQ(DosWaitEventSem(event, 1), ERROR_TIMEOUT);
  EXPECT_EQ(DosCloseEventSem(event), 0u);

  // Created as posted: a wait of 0 succeeds with no post made.
  ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, true), 0u);
  EXPECT_EQ(DosWaitEventSem(event, 0), 0u);
  DosCloseEventSem(event);
}

struct Waiter {
  HEV event;
  std::atomic<bool> done{false};
  // Starts as a value other than 0, so that reading 0 shows that the wait really returned success.
  std::atomic<APIRET> result{~0u};
};

void WaitForever(std::uintptr_t param) {
  Waiter* waiter = reinterpret_cast<Waiter*>(param);
  // Stored before done, so a test that has seen done reads the final result.
  waiter->result = DosWaitEventSem(waiter->event, SEM_INDEFINITE_WAIT);
  waiter->done = true;
}

TEST(EventSem, APostWakesEveryWaiter) {
  constexpr int kWaiters = 3;
  Waiter waiters[kWaiters];
  HEV event = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, false), 0u);
  for (Waiter& waiter : waiters) {
    waiter.event = event;
    TID tid;
    ASSERT_EQ(DosCreateThread(&tid, WaitForever, reinterpret_cast<std::uintptr_t>(&waiter),
                              CREATE_READY, 65536),
              0u);
  }
  // Gives the threads time to enter their waits. One that comes late still finds the event posted,
  // as nothing resets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (Waiter& waiter : waiters) EXPECT_FALSE(waiter.done.load());
  DosPostEventSem(event);
  for (Waiter& waiter : waiters) {
    ASSERT_TRUE(WaitUntil([&] { return waiter.done.load(); }));
    EXPECT_EQ(waiter.result.load(), 0u);
  }
  DosCloseEventSem(event);
}

struct Counter {
  HMTX mutex;
  long value = 0;  // guarded by mutex; a broken mutex shows as a lost update
  std::atomic<int> finished{0};
};

// With four threads the count must come to 4 * 20000 = 80000.
constexpr int kRounds = 20000;

void CountUp(std::uintptr_t param) {
  Counter* counter = reinterpret_cast<Counter*>(param);
  for (int i = 0; i < kRounds; ++i) {
    DosRequestMutexSem(counter->mutex, SEM_INDEFINITE_WAIT);
    counter->value += 1;
    DosReleaseMutexSem(counter->mutex);
  }
  counter->finished += 1;
}

TEST(MutexSem, KeepsOtherThreadsOut) {
  Counter counter;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &counter.mutex, 0, false), 0u);
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) {
    TID tid;
    ASSERT_EQ(DosCreateThread(&tid, CountUp, reinterpret_cast<std::uintptr_t>(&counter),
                              CREATE_READY, 65536),
              0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return counter.finished.load() == kThreads; }));
  DosRequestMutexSem(counter.mutex, SEM_INDEFINITE_WAIT);
  EXPECT_EQ(counter.value, long{kThreads} * kRounds);
  DosReleaseMutexSem(counter.mutex);
  DosCloseMutexSem(counter.mutex);
}

struct Holder {
  HMTX mutex;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
};

void HoldUntilTold(std::uintptr_t param) {
  Holder* holder = reinterpret_cast<Holder*>(param);
  DosRequestMutexSem(holder->mutex, SEM_INDEFINITE_WAIT);
  holder->holding = true;
  WaitUntil([&] { return holder->release.load(); });
  DosReleaseMutexSem(holder->mutex);
  // Cleared after the release, so that the test can wait for it before it closes the mutex.
  holder->holding = false;
}

TEST(MutexSem, ARequestWithATimeLimitGivesUpWith640) {
  Holder holder;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &holder.mutex, 0, false), 0u);
  TID tid;
  ASSERT_EQ(DosCreateThread(&tid, HoldUntilTold, reinterpret_cast<std::uintptr_t>(&holder),
                            CREATE_READY, 65536),
            0u);
  ASSERT_TRUE(WaitUntil([&] { return holder.holding.load(); }));
  EXPECT_EQ(DosRequestMutexSem(holder.mutex, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DosRequestMutexSem(holder.mutex, 50), ERROR_TIMEOUT);
  EXPECT_GE(MillisecondsSince(start), 40);
  holder.release = true;
  // The holder may not have seen the flag yet, so this request is given time to wait for the
  // release.
  EXPECT_EQ(DosRequestMutexSem(holder.mutex, 20000), 0u);
  DosReleaseMutexSem(holder.mutex);
  ASSERT_TRUE(WaitUntil([&] { return !holder.holding.load(); }));
  DosCloseMutexSem(holder.mutex);
}

}  // namespace
