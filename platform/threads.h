#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/result_codes.h"

// Threads. A thread id is the kernel's thread id. Threads other than the main
// one block the break signals, so that a break always reaches the main thread.
using TID = std::uint32_t;
using PID = std::uint32_t;
using ThreadEntry = void (*)(std::uintptr_t param);

constexpr std::uint32_t CREATE_READY = 0;
constexpr std::uint32_t CREATE_SUSPENDED = 1;

// Starts `entry(param)` on a new thread with a stack of `stackSize` bytes.
// A suspended thread runs none of `entry` before DosResumeThread. The new
// thread's id is in *tid when the call returns.
APIRET DosCreateThread(TID* tid, ThreadEntry entry, std::uintptr_t param, std::uint32_t flags,
                       std::uint32_t stackSize);
// 87 for a thread that is not waiting to be resumed.
APIRET DosResumeThread(TID tid);

// The calling thread's name, as top -H, ps -L, perf and /proc show it: the
// first 15 characters of `name`, up to its NUL. 0, or the system's code.
// The main thread keeps the program's name unless it names itself.
constexpr std::size_t kThreadNameLength = 15;
APIRET NameThread(const char* name);

constexpr std::uint32_t PRTYS_THREAD = 2;
constexpr std::uint32_t PRTYC_NOCHANGE = 0;
constexpr std::uint32_t PRTYC_IDLETIME = 1;
constexpr std::uint32_t PRTYC_REGULAR = 2;
constexpr std::uint32_t PRTYC_TIMECRITICAL = 3;
constexpr std::uint32_t PRTYC_FOREGROUNDSERVER = 4;

// Best effort: an unprivileged process may not raise a thread's priority.
// The class and level become the thread's niceness (tid 0: the calling
// thread); the mapping is written beside the code.
APIRET DosSetPriority(std::uint32_t scope, std::uint32_t priorityClass, std::int32_t delta,
                      TID tid);

constexpr std::uint32_t EXIT_THREAD = 0;
// Ends the calling thread (EXIT_THREAD); the process goes on.
[[noreturn]] void DosExit(std::uint32_t action, std::uint32_t result);

// Thread and process information blocks: the calling thread's id, the
// process id and the process type (2 for a text-mode program). The process
// block is the process's own and may be written.
struct TIB2 {
  TID tib2_ultid;
};
struct TIB {
  TIB2* tib_ptib2;
};
struct PIB {
  PID pib_ulpid;
  std::uint32_t pib_ultype;
};
constexpr std::uint32_t PT_WINDOWABLEVIO = 2;
constexpr std::uint32_t PT_PM = 3;
APIRET DosGetInfoBlocks(TIB** tib, PIB** pib);
