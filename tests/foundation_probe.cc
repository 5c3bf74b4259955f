// A tiny program over the OS layer alone, for the tests of the process's
// basic services. What it does is chosen by KORVEL_PROBE, so that its
// command line is nothing but the words under test:
//   args         "[" argument text "]"
//   read         ReadArgumentText into 8 characters: "yes:" or "no:", then
//                the 8 characters with a NUL shown as "@", untouched ones "#"
//   lines        console texts with LF, CR LF and a NUL in them
//   end          three end-of-program procedures, text left in stdio's
//                buffer, a thread blocked for good, then the normal end
//   stop:K       three procedures, then the error stop of kind K
//   stop-what:K  the same, saying what failed
//   open-stop    a console line without its end, then the error stop of
//                kind 3, saying what failed
//   signal:S     three procedures, then signal S raised
//   ninth        nine procedures registered
//   thread-stop  the error stop of kind 1 from a thread of its own
//   wait         three procedures, "waiting", then sleeps until ended
//   write-loop   three procedures, then writes "writing" lines until ended
//   sleep-break  a break handler that lets it go on; "sleeping", then one
//                long sleep and its result
//   read-break   the same handler; reads the pipe named by its first word
//                three times after a break that came before the first read
//                (the test breaks it again after "reading"); nothing is sent
//   read-break-at-recv  the same handler; reads the pipe named by its first
//                word once, with a break raised inside the read, after its
//                look at the break count and before its recv; nothing is sent
//   serve:end    serves the pipe named by its first word, "serving", then
//   serve:stop   the normal end or the error stop, without closing it
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/console.h"
#include "platform/internal.h"
#include "platform/pipes.h"
#include "platform/pipes_testing.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/timer.h"

namespace {

void WriteNumber(const char* label, unsigned value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %u", label, value);
  Console::WriteLine(text);
}

void Exit1() { Console::WriteLine("exit 1"); }
void Exit2() { Console::WriteLine("exit 2"); }
void Exit3() { Console::WriteLine("exit 3"); }
void Exit4() { Console::WriteLine("exit 4"); }
void Exit5() { Console::WriteLine("exit 5"); }
void Exit6() { Console::WriteLine("exit 6"); }
void Exit7() { Console::WriteLine("exit 7"); }
void Exit8() { Console::WriteLine("exit 8"); }
void Exit9() { Console::WriteLine("exit 9"); }
void (*const kProcedures[])() = {Exit1, Exit2, Exit3, Exit4, Exit5, Exit6, Exit7, Exit8, Exit9};

void AddProcedures(int count) {
  for (int i = 0; i < count; ++i) Process::AddExitProcedure(kProcedures[i]);
}

void SleepForGood(std::uintptr_t) {
  for (;;) DosSleep(100000);
}

void StopFromThread(std::uintptr_t) { Process::ErrorStop(Process::kValueOutOfRange); }

bool GoOn() { return true; }

// The pipe named by the first word of the command line.
void FirstWordPipe(char* path, std::size_t size) {
  char word[128] = "";
  if (Process::ReadArgumentText(word, sizeof word - 1)) {
    word[sizeof word - 1] = '\0';
    char* blank = std::strchr(word, ' ');
    if (blank != nullptr) *blank = '\0';
  }
  std::snprintf(path, size, "\\PIPE\\%s", word);
}

// Opens the pipe named by the first word once it is there, and says how.
HFILE OpenFirstWordPipe() {
  char path[160];
  FirstWordPipe(path, sizeof path);
  HFILE pipe = 0;
  std::uint32_t action = 0;
  APIRET rc;
  while ((rc = DosOpen(path, &pipe, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                       OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE, nullptr)) ==
         ERROR_PATH_NOT_FOUND)
    DosSleep(20);
  WriteNumber("open", rc);
  return pipe;
}

// The break comes once, as the first read is about to block.
void BreakOnce() {
  PipesTesting::beforeBlockingRecv = nullptr;
  raise(SIGINT);
}

void ReadBreakAtRecv() {
  Process::InstallBreakHandler(GoOn);
  HFILE pipe = OpenFirstWordPipe();
  char buffer[256];
  std::uint32_t count = 0;
  PipesTesting::beforeBlockingRecv = BreakOnce;
  WriteNumber("read", DosRead(pipe, buffer, sizeof buffer, &count));
  WriteNumber("breaks", Process::BreakCount());
  DosClose(pipe);
}

void ReadBreak() {
  Process::InstallBreakHandler(GoOn);
  HFILE pipe = OpenFirstWordPipe();
  APIRET rc;
  char buffer[256];
  std::uint32_t count = 0;
  raise(SIGINT);
  WriteNumber("first", DosRead(pipe, buffer, sizeof buffer, &count));
  Console::WriteLine("reading");
  WriteNumber("second", DosRead(pipe, buffer, sizeof buffer, &count));
  rc = DosRead(pipe, buffer, sizeof buffer, &count);
  WriteNumber("third", rc);
  WriteNumber("bytes", count);
  DosClose(pipe);
}

void Serve(const char* how) {
  char path[160];
  FirstWordPipe(path, sizeof path);
  HPIPE pipe = 0;
  WriteNumber("create", DosCreateNPipe(path, &pipe, NP_ACCESS_OUTBOUND, NP_WAIT | 1, 0, 4096, 0));
  Console::WriteLine("serving");
  if (std::strcmp(how, "stop") == 0) Process::ErrorStop(Process::kValueOutOfRange);
}

}  // namespace

int main(int argc, char** argv) {
  Process::Start(argc, argv);
  const char* probe = std::getenv("KORVEL_PROBE");
  std::string_view mode = probe != nullptr ? probe : "";
  const char* value =
      probe != nullptr && std::strchr(probe, ':') != nullptr ? std::strchr(probe, ':') + 1 : "";
  TID tid = 0;
  if (mode == "args") {
    Console::Write("[");
    Console::Write(Process::ArgumentText());
    Console::WriteLine("]");
  } else if (mode == "read") {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    bool read = Process::ReadArgumentText(buffer, sizeof buffer);
    for (char& c : buffer)
      if (c == '\0') c = '@';
    Console::Write(read ? "yes:" : "no:");
    Console::Write(buffer, sizeof buffer);
    Console::LineEnd();
  } else if (mode == "lines") {
    Console::Write("a\nb\r\nc");
    Console::Write("x\0y", 3);
    Console::Write("uvw", 2);
    Console::WriteLine("z");
    Console::LineEnd();
  } else if (mode == "end") {
    AddProcedures(3);
    std::printf("buffered");
    DosCreateThread(&tid, SleepForGood, 0, CREATE_READY, 65536);
    Process::End();
  } else if (mode.starts_with("stop:")) {
    AddProcedures(3);
    Process::ErrorStop(std::atoi(value));
  } else if (mode.starts_with("stop-what:")) {
    AddProcedures(3);
    Process::ErrorStop(std::atoi(value), "probe record allocation failed");
  } else if (mode == "open-stop") {
    Console::Write("an open line");
    Process::ErrorStop(Process::kInvalidLocation, "probe record allocation failed");
  } else if (mode.starts_with("signal:")) {
    AddProcedures(3);
    raise(std::atoi(value));
  } else if (mode == "ninth") {
    AddProcedures(9);
  } else if (mode == "thread-stop") {
    DosCreateThread(&tid, StopFromThread, 0, CREATE_READY, 65536);
    for (;;) DosSleep(100000);
  } else if (mode == "wait") {
    AddProcedures(3);
    Console::WriteLine("waiting");
    for (;;) DosSleep(100000);
  } else if (mode == "write-loop") {
    AddProcedures(3);
    for (;;) Console::WriteLine("writing");
  } else if (mode == "sleep-break") {
    Process::InstallBreakHandler(GoOn);
    Console::WriteLine("sleeping");
    WriteNumber("slept", DosSleep(100000));
  } else if (mode == "read-break") {
    ReadBreak();
  } else if (mode == "read-break-at-recv") {
    ReadBreakAtRecv();
  } else if (mode.starts_with("serve:")) {
    Serve(value);
  } else {
    Console::WriteLine("unknown probe");
    return 2;
  }
  Process::End();
}
