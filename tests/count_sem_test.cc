#include "support/count_sem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/console_testing.h"
#include "platform/threads.h"
#include "support/tasks.h"
#include "tests/wait_until.h"

namespace {

// The semaphore as its guard shows it: the count and the queued nodes.
struct State {
  std::int32_t count;
  int queued;
  bool endsAgree;  // firstWaiter and lastWaiter are null together
};

State Snapshot(CountSem::Semaphore* s) {
  Locks::Obtain(s->guard);
  State state{s->count, 0, (s->firstWaiter == nullptr) == (s->lastWaiter == nullptr)};
  for (CountSem::WaitNode* node = s->firstWaiter; node != nullptr; node = node->next) {
    ++state.queued;
  }
  Locks::Release(s->guard);
  return state;
}

bool CountIs(CountSem::Semaphore* s, std::int32_t count) { return Snapshot(s).count == count; }

bool ThreadExists(std::uint32_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A task that waits once on `s` and then notes when it got its unit.
struct Waiter {
  CountSem::Semaphore* s = nullptr;
  std::atomic<int>* woken = nullptr;  // shared by a group of waiters
  std::atomic<int> rank{0};           // 1 for the first of the group to get a unit
};

void WaitOnce(std::uintptr_t param) {
  Waiter* waiter = reinterpret_cast<Waiter*>(param);
  CountSem::Wait(waiter->s);
  waiter->rank = ++*waiter->woken;
}

void StartWaiter(Waiter& waiter) {
  Tasks::CreateTaskWithParam(WaitOnce, 0, "Waiter", reinterpret_cast<std::uintptr_t>(&waiter));
}

// Not a task: its Wait queues a node and then ends the thread.
void WaitAsAnOutsider(std::uintptr_t param) {
  CountSem::Wait(reinterpret_cast<CountSem::Semaphore*>(param));
}

class CountSemTest : public testing::Test {
 protected:
  void SetUp() override {
    CountSem::Initialize();
    CountSem::Initialize();  // a second call does nothing
    me_ = Tasks::CurrentTaskId();
  }
  // No wake-up is left pending for the calling task.
  void ExpectNoStaleWakeUp() { EXPECT_TRUE(Tasks::Block(me_, SEM_IMMEDIATE_RETURN)); }
  std::uint32_t me_ = 0;
  std::atomic<int> woken_{0};
};

TEST_F(CountSemTest, NUnitsThenASleeper) {
  CountSem::Semaphore* s = nullptr;
  CountSem::Create(s, 3);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i) CountSem::Wait(s);
  EXPECT_EQ(Snapshot(s).count, 0);

  Waiter waiter;
  waiter.s = s;
  waiter.woken = &woken_;
  StartWaiter(waiter);
  ASSERT_TRUE(WaitUntil([&] { return CountIs(s, -1); }));
  EXPECT_EQ(Snapshot(s).queued, 1);
  EXPECT_EQ(waiter.rank.load(), 0);
  CountSem::Signal(s);
  ASSERT_TRUE(WaitUntil([&] { return waiter.rank.load() == 1; }));
  State state = Snapshot(s);
  EXPECT_EQ(state.count, 0);
  EXPECT_EQ(state.queued, 0);
  EXPECT_TRUE(state.endsAgree);

  CountSem::Signal(s);  // nobody waits: the unit is kept
  EXPECT_EQ(Snapshot(s).count, 1);
  CountSem::Wait(s);
  CountSem::Destroy(s);
  EXPECT_EQ(s, nullptr);
  ExpectNoStaleWakeUp();
}

TEST_F(CountSemTest, WaitersAreWokenInTheOrderTheyCame) {
  CountSem::Semaphore* s = nullptr;
  CountSem::Create(s, 0);
  Waiter waiters[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i].s = s;
    waiters[i].woken = &woken_;
    StartWaiter(waiters[i]);
    ASSERT_TRUE(WaitUntil([&] { return CountIs(s, -(i + 1)); }));
  }
  for (int i = 0; i < 3; ++i) {
    CountSem::Signal(s);
    ASSERT_TRUE(WaitUntil([&] { return woken_.load() == i + 1; }));
    EXPECT_EQ(waiters[i].rank.load(), i + 1);
  }
  State state = Snapshot(s);
  EXPECT_EQ(state.count, 0);
  EXPECT_EQ(state.queued, 0);
  CountSem::Destroy(s);
}

// A Signal often lands after the waiter has queued its node and before it
// sleeps; a lost wake-up there would leave this exchange stuck.
struct PingPong {
  CountSem::Semaphore* ping = nullptr;
  CountSem::Semaphore* pong = nullptr;
  int rounds = 0;
  std::atomic<bool> finished{false};
};

void Answer(std::uintptr_t param) {
  PingPong* game = reinterpret_cast<PingPong*>(param);
  for (int i = 0; i < game->rounds; ++i) {
    CountSem::Wait(game->ping);
    CountSem::Signal(game->pong);
  }
  game->finished = true;
}

TEST_F(CountSemTest, ASignalBetweenQueueingAndSleepingStillWakes) {
  PingPong game;
  game.rounds = 3000;
  CountSem::Create(game.ping, 0);
  CountSem::Create(game.pong, 0);
  Tasks::CreateTaskWithParam(Answer, 0, "Answer", reinterpret_cast<std::uintptr_t>(&game));
  for (int i = 0; i < game.rounds; ++i) {
    CountSem::Signal(game.ping);
    bool timedOut = true;
    CountSem::WaitTimed(game.pong, 20000, timedOut);
    ASSERT_FALSE(timedOut) << "round " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return game.finished.load(); }));
  EXPECT_EQ(Snapshot(game.ping).count, 0);
  EXPECT_EQ(Snapshot(game.pong).count, 0);
  ExpectNoStaleWakeUp();
  CountSem::Destroy(game.ping);
  CountSem::Destroy(game.pong);
}

TEST_F(CountSemTest, AUnitForAWaiterThatHasGonePassesOn) {
  struct Case {
    bool taskWaitsBehind;
    std::int32_t countAfter;
  };
  const Case cases[] = {{false, 1}, {true, 0}};
  for (const Case& c : cases) {
    CountSem::Semaphore* s = nullptr;
    CountSem::Create(s, 0);
    TID outsider = 0;
    ASSERT_EQ(DosCreateThread(&outsider, WaitAsAnOutsider, reinterpret_cast<std::uintptr_t>(s),
                              CREATE_READY, 262144),
              0u);
    ASSERT_TRUE(WaitUntil([&] { return CountIs(s, -1) && !ThreadExists(outsider); }));
    Waiter waiter;
    waiter.s = s;
    waiter.woken = &woken_;
    woken_ = 0;
    if (c.taskWaitsBehind) {
      StartWaiter(waiter);
      ASSERT_TRUE(WaitUntil([&] { return CountIs(s, -2); }));
    }
    CountSem::Signal(s);
    if (c.taskWaitsBehind) {
      ASSERT_TRUE(WaitUntil([&] { return waiter.rank.load() == 1; }));
    }
    State state = Snapshot(s);
    EXPECT_EQ(state.count, c.countAfter) << c.taskWaitsBehind;
    EXPECT_EQ(state.queued, 0);
    CountSem::Destroy(s);
  }
}

TEST_F(CountSemTest, WaitTimedTakesAUnitOrGivesUp) {
  CountSem::Semaphore* s = nullptr;
  CountSem::Create(s, 1);
  bool timedOut = true;
  CountSem::WaitTimed(s, 20000, timedOut);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(Snapshot(s).count, 0);

  struct Case {
    std::int32_t timeout;
    long atLeast;
  };
  const Case cases[] = {{50, 40}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    timedOut = false;
    CountSem::WaitTimed(s, c.timeout, timedOut);
    EXPECT_TRUE(timedOut) << c.timeout;
    EXPECT_GE(MillisecondsSince(start), c.atLeast) << c.timeout;
    State state = Snapshot(s);
    EXPECT_EQ(state.count, 0) << c.timeout;
    EXPECT_EQ(state.queued, 0) << c.timeout;
    EXPECT_TRUE(state.endsAgree) << c.timeout;
  }
  ExpectNoStaleWakeUp();
  CountSem::Destroy(s);
}

// The moment that WaitTimed must mend: its time has run out, and before it
// gets the guard back a Signal takes its node and wakes it. The helper holds
// the guard across the time-out and then does what Signal does, so the order
// is certain whatever the machine's load (if the helper were late, the wait
// would simply be woken in time, with the same outcome).
struct LateSignal {
  CountSem::Semaphore* s = nullptr;
  std::atomic<bool> done{false};
};

void SignalAfterTheTimeOut(std::uintptr_t param) {
  LateSignal* late = reinterpret_cast<LateSignal*>(param);
  CountSem::Semaphore* s = late->s;
  WaitUntil([&] { return CountIs(s, -1); });
  Locks::Obtain(s->guard);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the waiter times out
  s->count += 1;
  CountSem::WaitNode* node = s->firstWaiter;
  s->firstWaiter = node->next;
  if (s->firstWaiter == nullptr) s->lastWaiter = nullptr;
  std::uint32_t id = node->taskId;
  delete node;
  Locks::Release(s->guard);
  Tasks::Wake(id);
  late->done = true;
}

TEST_F(CountSemTest, AUnitHandedOverAfterTheTimeOutIsTakenWithItsWakeUp) {
  LateSignal late;
  CountSem::Create(late.s, 0);
  Tasks::CreateTaskWithParam(SignalAfterTheTimeOut, 0, "LateSignal",
                             reinterpret_cast<std::uintptr_t>(&late));
  bool timedOut = true;
  CountSem::WaitTimed(late.s, 20, timedOut);
  EXPECT_FALSE(timedOut);
  ASSERT_TRUE(WaitUntil([&] { return late.done.load(); }));
  State state = Snapshot(late.s);
  EXPECT_EQ(state.count, 0);
  EXPECT_EQ(state.queued, 0);
  ExpectNoStaleWakeUp();
  CountSem::Destroy(late.s);
}

// The error stop's report goes to standard output; the death test reads the
// child's standard error, so the child sends the one to the other.
template <typename Body>
void WithReportOnStderr(Body body) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  ConsoleTesting::StreamsReplaced();
  body();
}

TEST_F(CountSemTest, MisuseEndsInTheErrorStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CountSem::Semaphore* s = nullptr;
  CountSem::Create(s, 0);
  CountSem::Destroy(s);
  EXPECT_EXIT(WithReportOnStderr([&] { CountSem::Wait(s); }), testing::ExitedWithCode(9),
              "error 3[^0-9].*\nWait on nonexistent semaphore\n");
  EXPECT_EXIT(WithReportOnStderr([&] {
                bool timedOut;
                CountSem::WaitTimed(s, 10, timedOut);
              }),
              testing::ExitedWithCode(9), "error 3[^0-9].*\nWait on nonexistent semaphore\n");
  EXPECT_EXIT(WithReportOnStderr([&] { CountSem::Signal(s); }), testing::ExitedWithCode(9),
              "error 3[^0-9].*\nSignal on nonexistent semaphore\n");
  EXPECT_EXIT(WithReportOnStderr([&] { CountSem::Destroy(s); }), testing::ExitedWithCode(9),
              "error 3[^0-9]");
  EXPECT_EXIT(WithReportOnStderr([&] { CountSem::Create(s, 2147483648u); }),
              testing::ExitedWithCode(9), "error 1[^0-9]");
  EXPECT_EXIT(WithReportOnStderr([&] {
                CountSem::Create(s, 2147483647u);
                CountSem::Signal(s);
              }),
              testing::ExitedWithCode(9), "error 5[^0-9]");
}

}  // namespace
