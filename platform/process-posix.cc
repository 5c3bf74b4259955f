#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/fixed_text.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

constexpr int kExitProcedureLimit = 8;

char* argumentText = nullptr;
std::atomic<Process::BreakHandlerProc> breakHandler{nullptr};
std::atomic<Process::StatusProc> statusProcedure{nullptr};
// A status request that came before there was a procedure to answer it.
std::atomic<bool> statusAsked{false};
std::atomic<unsigned> breakCount{0};
// The signal of the first break, 0 before it: the closing line tells a stop
// that another program asked for from a break typed at the keyboard.
std::atomic<int> firstBreakSignal{0};
std::atomic<bool> stopSignalsEnd{false};
// Written by every break, so that a wait can poll for a break beside its own
// descriptor instead of blocking the breaks around its look at breakCount.
int breakPipe[2] = {-1, -1};
// The layer's own clean-ups: removing served pipes, putting a terminal's
// mode back.
constexpr int kPlatformCleanupLimit = 4;
std::atomic<void (*)()> platformCleanups[kPlatformCleanupLimit] = {};
// The sockets that break-taking threads are reading with a blocking call; -1
// for a free name.
constexpr int kBreakSocketCount = 4;
std::atomic<int> breakSockets[kBreakSocketCount] = {-1, -1, -1, -1};

void (*exitProcedures[kExitProcedureLimit])() = {};
std::atomic<int> exitProcedureCount{0};

// The thread that is ending the process (normally or by the error stop); 0
// while nobody is. The first to end the process wins.
std::atomic<long> endingThread{0};

long CurrentThread() { return syscall(SYS_gettid); }

// Each procedure is taken off the list before it runs, so one that fails
// into the error stop is not run again.
void RunExitProcedures() {
  for (int n = exitProcedureCount.load(); n > 0; n = exitProcedureCount.load()) {
    exitProcedureCount.store(n - 1);
    exitProcedures[n - 1]();
  }
  for (std::atomic<void (*)()>& cleanup : platformCleanups) {
    void (*procedure)() = cleanup.load();
    if (procedure != nullptr) procedure();
  }
}

// Returns only to the first thread that ends the process. A second thread
// waits for the end; the same thread ending again (a fault inside an exit
// procedure) ends at once.
bool ClaimEnd(int status) {
  long self = CurrentThread();
  long none = 0;
  if (endingThread.compare_exchange_strong(none, self)) return true;
  if (none == self) _exit(status);
  for (;;) pause();
}

const char* KindName(int kind) {
  switch (kind) {
    case Process::kIndexOutOfRange:
      return "index out of range";
    case Process::kValueOutOfRange:
      return "value out of range";
    case Process::kInvalidLocation:
      return "invalid location";
    case Process::kOverflow:
      return "whole-number overflow";
    case Process::kZeroDivisor:
      return "zero or negative divisor";
    case Process::kUserBreak:
      return "user break";
    default:
      return "internal error";
  }
}

// Builds the report with no allocation, since it may be written from a
// signal handler; the longest kind's name leaves room to spare.
void WriteReport(int kind) {
  FixedText<96> line;
  line.Put("Program stopped: error ");
  line.Put(static_cast<unsigned>(kind));
  line.Put(" (");
  line.Put(KindName(kind));
  line.Put(")\r\n");
  Console::WriteUnfiltered(line.text, line.used, Console::Priority::kError);
}

// The order is the waits' (platform/internal.h): a console write woken by
// the break pipe finds the closing time begun, and a reader that names its
// socket after the shutdowns finds the count up.
void OnBreak(int signal) {
  int none = 0;
  firstBreakSignal.compare_exchange_strong(none, signal);
  breakCount.fetch_add(1);
  int savedErrno = errno;
  Console::StartClosing();
  // A full pipe already tells that a break came.
  if (breakPipe[1] >= 0 && write(breakPipe[1], "", 1) < 0) {
  }
  for (std::atomic<int>& named : breakSockets) {
    int fd = named.load();
    if (fd >= 0) shutdown(fd, SHUT_RD);
  }
  errno = savedErrno;
  Process::BreakHandlerProc handler = breakHandler.load();
  if (handler != nullptr && handler()) return;
  Process::ErrorStop(Process::kUserBreak);
}

// sigaction fails only for a signal that cannot be caught, which none of
// these is, so its result is not looked at.
void Catch(int signal, void (*handler)(int), int flags, bool holdingBreaks = false) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (holdingBreaks) AddBreakSignals(action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

// The signal is raised again once its default action is back; it stays
// blocked until then, as it is inside its own handler.
void OnStopSignal(int signal) {
  ClaimEnd(128 + signal);
  RunExitProcedures();
  Catch(signal, SIG_DFL, 0);
  raise(signal);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, signal);
  pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  _exit(128 + signal);
}

// The status is written from here, not by a thread that looks for a request:
// every thread of splitlog may sit in a blocking call for as long as its pipe
// stays quiet, and the counts it writes are atomics, read safely from a
// signal handler.
// Requests that reach other threads while one thread answers are answered
// by it: two lines written at once would run into each other.
std::atomic_flag answering = ATOMIC_FLAG_INIT;

void OnStatusRequest(int) {
  int savedErrno = errno;
  Process::StatusProc procedure = statusProcedure.load();
  if (procedure == nullptr) {
    statusAsked.store(true);
  } else if (!answering.test_and_set()) {
    procedure();
    answering.clear();
  }
  errno = savedErrno;
}

void OnFault(int signal) {
  Process::ErrorStop(signal == SIGFPE ? Process::kZeroDivisor : Process::kInvalidLocation);
}

// A standard descriptor that the program was started without (`viewlog >&-`)
// is opened on /dev/null, so that no pipe or socket opened later takes its
// number and receives the console's text.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void BuildArgumentText(int argc, char** argv) {
  std::size_t length = 0;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') length += std::strlen(argv[i]) + 1;
  argumentText = static_cast<char*>(std::malloc(length + 1));
  if (argumentText == nullptr) Process::ErrorStop(Process::kInvalidLocation);
  char* out = argumentText;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '\0') continue;
    std::size_t n = std::strlen(argv[i]);
    std::memcpy(out, argv[i], n);
    out += n;
    *out++ = ' ';
  }
  *out = '\0';
}

}  // namespace

namespace Process {

void Start(int argc, char** argv) {
  OpenStandardDescriptors();
  BuildArgumentText(argc, argv);

  // A stack of its own for the fault handler, so that a stack overflow on the
  // main thread still ends in the error stop. Should sigaltstack fail, the
  // handler runs on the thread's stack: only an overflow misses the report.
  static char faultStack[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = faultStack;
  alternate.ss_size = sizeof faultStack;
  sigaltstack(&alternate, nullptr);

  if (pipe2(breakPipe, O_NONBLOCK | O_CLOEXEC) != 0) breakPipe[0] = breakPipe[1] = -1;
  // No SA_RESTART: a break cuts a blocking call short.
  for (int signal : kBreakSignals)
    if (!stopSignalsEnd.load() || !IsStopSignal(signal)) Catch(signal, OnBreak, 0);
  Catch(SIGSEGV, OnFault, SA_ONSTACK);
  Catch(SIGBUS, OnFault, SA_ONSTACK);
  Catch(SIGFPE, OnFault, SA_ONSTACK);
}

void End(int status) {
  ClaimEnd(status);
  RunExitProcedures();
  std::fflush(nullptr);
  // _exit, not exit: other threads may still wait in blocking calls, and
  // static destructors must not run under them.
  _exit(status);
}

const char* ArgumentText() { return argumentText != nullptr ? argumentText : ""; }

bool ReadArgumentText(char* buffer, std::size_t size) {
  const char* text = ArgumentText();
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') return false;
  std::size_t n = 0;
  while (n < size && text[n] != '\0') {
    buffer[n] = text[n];
    ++n;
  }
  if (n < size) buffer[n] = '\0';
  return true;
}

std::size_t FirstWordLength(const char* text, std::size_t size) {
  std::size_t length = 0;
  while (length < size && text[length] != '\0' && text[length] != ' ') ++length;
  return length;
}

BreakHandlerProc InstallBreakHandler(BreakHandlerProc handler) {
  return breakHandler.exchange(handler);
}

bool BreakWasStopSignal() { return IsStopSignal(firstBreakSignal.load()); }

// Every break is held back during the clean-up, so that a Ctrl+C then does
// not cut it short with the error stop.
void EndOnStopSignals() {
  stopSignalsEnd.store(true);
  for (int signal : kBreakSignals)
    if (IsStopSignal(signal)) Catch(signal, OnStopSignal, 0, true);
}

// SA_RESTART restarts the calls that can be restarted; the layer's own waits
// and sleeps go on through an interruption that no break caused.
void InstallStatusHandler(StatusProc procedure) {
  statusProcedure.store(procedure);
  Catch(SIGUSR1, OnStatusRequest, SA_RESTART);
  if (statusAsked.exchange(false)) raise(SIGUSR1);
}

// Called before the libraries' own start-up code has run: only the signal
// call itself.
void CatchStatusRequests() { Catch(SIGUSR1, OnStatusRequest, SA_RESTART); }

void IgnoreStatusRequests() { Catch(SIGUSR1, SIG_IGN, 0); }

void ErrorStop(int kind) { ErrorStop(kind, nullptr); }

void ErrorStop(int kind, const char* what) {
  ClaimEnd(9);
  // The report and the clean-up go on whether or not the console takes them.
  Console::StartClosing();
  WriteReport(kind);
  if (what != nullptr) {
    Console::WriteErrorLineNoWait(what, std::strlen(what), Console::Priority::kError);
  }
  RunExitProcedures();
  _exit(9);
}

void AddExitProcedure(void (*procedure)()) {
  int n = exitProcedureCount.load();
  if (n >= kExitProcedureLimit) ErrorStop(kIndexOutOfRange);
  exitProcedures[n] = procedure;
  exitProcedureCount.store(n + 1);
}

unsigned BreakCount() { return breakCount.load(); }

// The platform's threads block the breaks from their start and no thread
// changes its mask later, so each thread asks once rather than on every wait.
bool TakesBreaks() {
  thread_local int takes = -1;
  if (takes < 0) {
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    takes = sigismember(&current, SIGINT) == 0;
  }
  return takes != 0;
}

int BreakFd() { return breakPipe[0]; }

bool NameBreakSocket(int fd) {
  for (std::atomic<int>& named : breakSockets) {
    int none = -1;
    if (named.compare_exchange_strong(none, fd)) return true;
  }
  return false;
}

void UnnameBreakSocket(int fd) {
  for (std::atomic<int>& named : breakSockets) {
    int self = fd;
    if (named.compare_exchange_strong(self, -1)) return;
  }
}

void AddPlatformCleanup(void (*cleanup)()) {
  for (std::atomic<void (*)()>& slot : platformCleanups) {
    void (*none)() = nullptr;
    if (slot.compare_exchange_strong(none, cleanup)) return;
  }
  ErrorStop(kIndexOutOfRange);
}

}  // namespace Process
