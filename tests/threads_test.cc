/*
 * Checks that threads started, suspended, resumed, prioritised and ended through the Dos calls are
 * what the kernel shows them to be. A test hands the new thread the address of a Seen on its own
 * stack; Observe fills it in from inside the thread and sets ran last. The test therefore waits
 * for ran before it reads the other fields, and the Seen has to outlive the thread's use of it.
 * The info block test runs on the test's own thread and changes a block that later queries see
 * too, so it puts the old value back.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/wait_until.h"

// The sanitizers size thread stacks their own way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZED_STACKS 1
#endif
#endif

namespace {

// Linux keeps one directory per live thread of this process under /proc/self/task, named by its
// kernel id, so the entry vanishes when the thread ends.
bool ThreadExists(TID tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// What a started thread saw of itself.
struct Seen {
  std::atomic<bool> ran{false};
  std::atomic<TID> kernelTid{0};
  std::atomic<TID> infoTid{0};
  std::atomic<bool> breaksBlocked{false};
  std::atomic<std::size_t> stackSize{0};
  std::atomic<bool> afterExit{false};
};

void Observe(std::uintptr_t param) {
  Seen* seen = reinterpret_cast<Seen*>(param);
  seen->kernelTid = static_cast<TID>(gettid());
  TIB* tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  seen->infoTid = tib->tib_ptib2->tib2_ultid;
  sigset_t mask;
  // With a null set the first argument is ignored: the call changes nothing and only copies out
  // the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  seen->breaksBlocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGQUIT) == 1;
  pthread_attr_t attributes;
  // The attributes are read from the running thread, so they show the stack it really got. If this
  // fails, stackSize stays 0.
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    seen->stackSize = size;
    pthread_attr_destroy(&attributes);
  }
  // Stored last: whoever reads true here also sees the values stored above.
  seen->ran = true;
}

void ObserveAndExit(std::uintptr_t param) {
  Observe(param);
  DosExit(EXIT_THREAD, 0);
  // Reached only if DosExit returns, which the test takes as a failure.
  reinterpret_cast<Seen*>(param)->afterExit = true;
}

TEST(DosCreateThread, ThePublishedIdIsTheNewThreadsKernelId) {
  Seen seen;
  TID tid = 0;
  ASSERT_EQ(
      DosCreateThread(&tid, Observe, reinterpret_cast<std::uintptr_t>(&seen), CREATE_READY, 262144),
      0u);
  EXPECT_NE(tid, 0u);
  ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
  EXPECT_EQ(seen.kernelTid.load(), tid);
  EXPECT_EQ(seen.infoTid.load(), tid);
  EXPECT_TRUE(seen.breaksBlocked.load());
#if !defined(KORVEL_SANITIZED_STACKS)
  EXPECT_EQ(seen.stackSize.load(), 262144u);
#endif
  // The thread may still be on its way out after setting ran, so its end is polled for.
  EXPECT_TRUE(WaitUntil([&] { return !ThreadExists(tid); }));
}

TEST(DosCreateThread, ASuspendedThreadRunsOnlyOnceResumed) {
  Seen seen;
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(&tid, Observe, reinterpret_cast<std::uintptr_t>(&seen),
                            CREATE_SUSPENDED, 65536),
            0u);
  EXPECT_TRUE(ThreadExists(tid));
  // Gives a thread that wrongly started at once the time to show it by setting ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(seen.ran.load());
  EXPECT_EQ(DosResumeThread(tid), 0u);
  ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
  EXPECT_EQ(seen.kernelTid.load(), tid);
  EXPECT_EQ(DosResumeThread(tid), ERROR_INVALID_PARAMETER);  // not suspended any more
}

TEST(DosExit, EndsOnlyTheCallingThread) {
  Seen seen;
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(&tid, ObserveAndExit, reinterpret_cast<std::uintptr_t>(&seen),
                            CREATE_READY, 262144),
            0u);
  ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
  // Waiting for the thread's end comes before the look at afterExit, since a thread that came back
  // from DosExit could still be about to set it.
  EXPECT_TRUE(WaitUntil([&] { return !ThreadExists(tid); }));
  EXPECT_FALSE(seen.afterExit.load());
}

// Lowering a thread's priority needs no privilege, so these hold anywhere.
TEST(DosSetPriority, TheIdleClassMapsOntoTheLowestNiceness) {
  struct Case {
    std::uint32_t priorityClass;
    std::int32_t delta;
    int nice;
  };
  // A delta of 99 has to give the same niceness as 31, namely 10.
  const Case cases[] = {
      {PRTYC_IDLETIME, 0, 19}, {PRTYC_IDLETIME, 31, 10}, {PRTYC_IDLETIME, 99, 10}};
  for (const Case& c : cases) {
    Seen seen;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, Observe, reinterpret_cast<std::uintptr_t>(&seen),
                              CREATE_SUSPENDED, 65536),
              0u);
    DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, tid);  // start low, so none is a raise
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, c.priorityClass, c.delta, tid), 0u);
    errno = 0;
    // On Linux niceness belongs to the single thread, and PRIO_PROCESS accepts a thread id. The
    // thread is still suspended here, so it cannot have ended before it is asked about.
    EXPECT_EQ(getpriority(PRIO_PROCESS, tid), c.nice) << c.priorityClass << "/" << c.delta;
    DosResumeThread(tid);
    ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
  }
  EXPECT_EQ(DosSetPriority(1, PRTYC_REGULAR, 0, 0), ERROR_INVALID_PARAMETER);
}

TEST(DosGetInfoBlocks, ThreadAndProcessIds) {
  TIB* tib = nullptr;
  PIB* pib = nullptr;
  ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), 0u);
  EXPECT_EQ(tib->tib_ptib2->tib2_ultid, static_cast<TID>(gettid()));
  EXPECT_EQ(pib->pib_ulpid, static_cast<PID>(getpid()));
  EXPECT_EQ(pib->pib_ultype, PT_WINDOWABLEVIO);
  pib->pib_ultype = PT_PM;  // the process block is the caller's to change
  PIB* again = nullptr;
  DosGetInfoBlocks(nullptr, &again);
  EXPECT_EQ(again->pib_ultype, PT_PM);
  // Restores the type checked above, so that a repeat of this test in the same process finds it
  // again.
  again->pib_ultype = PT_WINDOWABLEVIO;
}

}  // namespace
