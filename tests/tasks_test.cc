/*
 * Runs the task layer on real threads of the test process and checks it from three sides: what a
 * task's body saw, what the task list holds and what the kernel shows under /proc. A body reports
 * through atomics in a struct whose address it gets as its parameter, and the test polls those
 * with WaitUntil before it asserts. The main thread is itself a task, and the tests about kept
 * wakes block and wake it directly. Since that task and the list outlast a single test, each test
 * uses up the wakes it posts and waits for its tasks to go.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/semaphores.h"
#include "platform/threads.h"
#include "support/tasks_testing.h"
#include "tests/wait_until.h"

namespace {

struct Listed {
  std::string name;  // all 16 characters, NULs included
  std::uint32_t threadId;
};

std::vector<Listed> TaskList() {
  // The loop below stops at 16 whatever count comes back, so it never reads past this array.
  Tasks::TaskInfo tasks[16];
  std::size_t count = Tasks::ListTasks(tasks, 16);
  std::vector<Listed> list;
  for (std::size_t i = 0; i < count && i < 16; ++i) {
    // The length is given because a name of 16 characters has no NUL to end it.
    list.push_back({std::string(tasks[i].name, sizeof tasks[i].name), tasks[i].threadId});
  }
  return list;
}

bool Listed16(const std::string& name) {
  for (const Listed& task : TaskList())
    if (task.name == name) return true;
  return false;
}

bool IdListed(std::uint32_t id) {
  for (const Listed& task : TaskList())
    if (task.threadId == id) return true;
  return false;
}

// Asks the kernel rather than the task list, so it also answers for threads that are no tasks.
bool ThreadExists(std::uint32_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A thread's name as the system's tools show it.
std::string ThreadName(std::uint32_t tid) {
  std::string name;
  // A thread that has already ended has no such file, and the name comes back empty.
  if (FILE* file = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "r")) {
    for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file))
      name += static_cast<char>(c);
    std::fclose(file);
  }
  return name;
}

// The form a name has in the list: "P" becomes P and 15 NULs, "SeventeenCharName" is cut to
// "SeventeenCharNam".
std::string Padded(const char* name) {
  std::string padded(name, std::strlen(name) < 16 ? std::strlen(name) : 16);
  padded.resize(16, '\0');
  return padded;
}

// What a task's body saw; the body returns once it has woken from one Block
// when `blockFirst` is set.
struct Probe {
  std::atomic<std::uintptr_t> param{0};
  std::atomic<std::uint32_t> id{0};
  std::atomic<bool> blocking{false};
  std::atomic<bool> woken{false};
  std::atomic<bool> done{false};
  // Not atomic, so it must be set before the task is created.
  bool blockFirst = false;
};

void ProbeBody(std::uintptr_t param) {
  Probe* probe = reinterpret_cast<Probe*>(param);
  probe->param = param;
  std::uint32_t id = Tasks::CurrentTaskId();
  probe->id = id;
  if (probe->blockFirst) {
    // Set before the Block, so a test may wake the task in between; that works only because a wake
    // that comes early is kept.
    probe->blocking = true;
    probe->woken = !Tasks::Block(id, SEM_INDEFINITE_WAIT);
  }
  // Must stay the last use of the probe: once a test sees it, the other fields are final and the
  // probe may go out of scope.
  probe->done = true;
}

// CreateTask hands its body no parameter, so this probe has to be reachable without one.
Probe plainProbe;
void PlainBody() { ProbeBody(reinterpret_cast<std::uintptr_t>(&plainProbe)); }

class TasksTest : public testing::Test {
 protected:
  void SetUp() override {
    Tasks::Initialize();
    Tasks::Initialize();  // a second call does nothing
    me_ = Tasks::CurrentTaskId();
  }
  std::uint32_t me_ = 0;
};

TEST_F(TasksTest, TheMainThreadIsTheTaskMain) {
  EXPECT_EQ(me_, static_cast<std::uint32_t>(gettid()));
  std::vector<Listed> list = TaskList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, std::string("*MAIN*\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(list[0].threadId, me_);
  // The main thread keeps the program's name.
  EXPECT_EQ(ThreadName(me_), "tasks_test");
}

TEST_F(TasksTest, ATaskRunsWithItsParameterAndIsGoneWhenItsBodyReturns) {
  Probe probe;
  Tasks::CreateTaskWithParam(ProbeBody, 3, "ParamTask", reinterpret_cast<std::uintptr_t>(&probe));
  ASSERT_TRUE(WaitUntil([&] { return probe.done.load(); }));
  EXPECT_EQ(probe.param.load(), reinterpret_cast<std::uintptr_t>(&probe));
  std::uint32_t id = probe.id.load();
  EXPECT_NE(id, me_);
  // The body sets done while its thread still runs, so the thread's end and its removal from the
  // list are waited for separately.
  EXPECT_TRUE(WaitUntil([&] { return !IdListed(id) && !ThreadExists(id); }));
  EXPECT_FALSE(Tasks::Wake(id));
  EXPECT_EQ(TaskList().size(), 1u);

  Tasks::CreateTask(PlainBody, 0, "PlainTask");
  ASSERT_TRUE(WaitUntil([&] { return plainProbe.done.load(); }));
  EXPECT_EQ(plainProbe.param.load(), reinterpret_cast<std::uintptr_t>(&plainProbe));
  EXPECT_TRUE(WaitUntil([&] { return !ThreadExists(plainProbe.id.load()); }));
}

// The task list keeps 16 characters; the system shows 15 of them as the
// thread's name.
TEST_F(TasksTest, NamesKeepSixteenCharactersWhole) {
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case cases[] = {{"SixteenCharsName", "SixteenCharsNam"},
                        {"SeventeenCharName", "SeventeenCharNa"},
                        {"P", "P"},
                        {"PipeSWriter-2", "PipeSWriter-2"}};
  for (const Case& c : cases) {
    Probe probe;
    probe.blockFirst = true;
    Tasks::CreateTaskWithParam(ProbeBody, 0, c.name, reinterpret_cast<std::uintptr_t>(&probe));
    // From here until the Wake the task stays blocked, so its list entry and its thread's name can
    // be read without a race.
    ASSERT_TRUE(WaitUntil([&] { return probe.blocking.load(); }));
    EXPECT_TRUE(Listed16(Padded(c.name))) << c.name;
    EXPECT_EQ(ThreadName(probe.id.load()), c.shown);
    EXPECT_TRUE(Tasks::Wake(probe.id.load()));
    ASSERT_TRUE(WaitUntil([&] { return probe.done.load(); }));
    EXPECT_TRUE(probe.woken.load());
    EXPECT_TRUE(WaitUntil([&] { return !IdListed(probe.id.load()); }));
  }
}

TEST_F(TasksTest, AWakeBeforeTheBlockIsKept) {
  EXPECT_TRUE(Tasks::Wake(me_));
  // Block gives false when woken and true when the time runs out; the 20 s only bound the test
  // should the wake be lost.
  EXPECT_FALSE(Tasks::Block(me_, 20000));
}

TEST_F(TasksTest, WakesDoNotAddUp) {
  EXPECT_TRUE(Tasks::Wake(me_));
  EXPECT_TRUE(Tasks::Wake(me_));
  EXPECT_FALSE(Tasks::Block(me_, 20000));
  auto start = std::chrono::steady_clock::now();
  // Both wakes went into the one Block above, so this one has to run its full time. The check
  // allows 10 ms less than the 50 asked for, but not an immediate return.
  EXPECT_TRUE(Tasks::Block(me_, 50));
  EXPECT_GE(MillisecondsSince(start), 40);
}

TEST_F(TasksTest, ALateWakeAfterATimeOutEndsTheNextBlock) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Tasks::Block(me_, 50));
  EXPECT_GE(MillisecondsSince(start), 40);
  EXPECT_TRUE(Tasks::Wake(me_));
  EXPECT_FALSE(Tasks::Block(me_, 20000));
}

TEST_F(TasksTest, AWakeForNoTaskChangesNothing) {
  EXPECT_FALSE(Tasks::Wake(0));
  EXPECT_FALSE(Tasks::Wake(0xFFFFFFF0u));
  EXPECT_TRUE(Tasks::Block(me_, 1));  // nothing was posted
}

struct Outsider {
  std::atomic<std::uint32_t> id{0};
  std::atomic<bool> afterBlock{false};
};

void BlockAsAnOutsider(std::uintptr_t param) {
  Outsider* outsider = reinterpret_cast<Outsider*>(param);
  std::uint32_t id = Tasks::CurrentTaskId();
  outsider->id = id;
  // For a thread that is no task this call does not return, so the store after it must never
  // happen.
  Tasks::Block(id, SEM_INDEFINITE_WAIT);
  outsider->afterBlock = true;
}

TEST_F(TasksTest, BlockOnAThreadThatIsNoTaskEndsThatThread) {
  Outsider outsider;
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(&tid, BlockAsAnOutsider, reinterpret_cast<std::uintptr_t>(&outsider),
                            CREATE_READY, 262144),
            0u);
  // The id shows that the body got as far as its Block. Once the thread is gone too, afterBlock
  // can no longer change and outsider is no longer in use.
  EXPECT_TRUE(WaitUntil([&] { return outsider.id.load() == tid && !ThreadExists(tid); }));
  EXPECT_FALSE(outsider.afterBlock.load());
  EXPECT_EQ(TaskList().size(), 1u);
}

void Nothing(std::uintptr_t) {}

// The kernel hands out thread ids in turn, so the id of the next thread can
// be foretold, if not every time then within a few tries (another process
// may take it first, so the task follows the foretelling at once). A failed
// lookup of that id made before the task exists must not hide the task once
// its thread has the id.
TEST_F(TasksTest, AFailedLookupDoesNotHideATaskThatGetsTheId) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    TID last = 0;
    ASSERT_EQ(DosCreateThread(&last, Nothing, 0, CREATE_READY, 65536), 0u);
    std::uint32_t foretold = last + 1;
    ASSERT_FALSE(Tasks::Wake(foretold));  // remembered as no task
    Probe probe;
    probe.blockFirst = true;
    Tasks::CreateTaskWithParam(ProbeBody, 0, "Reused", reinterpret_cast<std::uintptr_t>(&probe));
    ASSERT_TRUE(WaitUntil([&] { return probe.blocking.load(); }));
    EXPECT_TRUE(Tasks::Wake(probe.id.load()));
    ASSERT_TRUE(WaitUntil([&] { return probe.done.load(); }));
    EXPECT_TRUE(probe.woken.load());
    ASSERT_TRUE(WaitUntil([&] { return !IdListed(probe.id.load()); }));
    ASSERT_TRUE(WaitUntil([&] { return !ThreadExists(last); }));
    // Only a hit proves the point. If last is 5000, the lookup was for 5001; a task that got 5002
    // passes the checks above but shows nothing about the failed lookup, so another try follows.
    if (probe.id.load() == foretold) return;
  }
  FAIL() << "the kernel never gave out the foretold thread id, so this could not be tried";
}

TEST(TasksPriority, ClassAndLevelForATaskPriority) {
  struct Case {
    std::int32_t priority;
    std::uint32_t priorityClass;
    std::int32_t levelChange;
  };
  // From 0 up the expected values step by 32 levels a class: 40 is 32 + 8 and 95 is 64 + 31.
  // Anything above 95 gives the same as 95, and the negative values all give the idle class with
  // no change of level. The two extremes of the type show that the limits hold there as well.
  const Case cases[] = {
      {-100, PRTYC_IDLETIME, 0},
      {-32, PRTYC_IDLETIME, 0},
      {0, PRTYC_REGULAR, 0},
      {3, PRTYC_REGULAR, 3},
      {40, PRTYC_TIMECRITICAL, 8},
      {95, PRTYC_FOREGROUNDSERVER, 31},
      {200, PRTYC_FOREGROUNDSERVER, 31},
      {INT32_MIN, PRTYC_IDLETIME, 0},
      {INT32_MAX, PRTYC_FOREGROUNDSERVER, 31},
  };
  for (const Case& c : cases) {
    Tasks::Priority p = Tasks::PriorityFor(c.priority);
    EXPECT_EQ(p.priorityClass, c.priorityClass) << c.priority;
    EXPECT_EQ(p.levelChange, c.levelChange) << c.priority;
  }
}

}  // namespace
