// A tiny program for the break tests: with "handler" it installs the break
// handler; it then reports the flag at start and after each break that
// arrives, and ends after two.
#include <cstring>

#include "platform/console.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/timer.h"
#include "support/termination.h"

namespace {
constexpr unsigned kBreaks = 2;
const char* FlagText() { return terminationRequested ? "flag set" : "flag clear"; }
}  // namespace

int main(int argc, char** argv) {
  Process::Start(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "handler") == 0) {
    Process::BreakHandlerProc previous = Process::InstallBreakHandler(BreakHandler);
    if (previous != nullptr) Console::WriteLine("a handler was installed before");
  }
  Console::Write("ready, ");
  Console::WriteLine(FlagText());
  for (unsigned seen = 0; seen < kBreaks;) {
    DosSleep(10);
    for (unsigned breaks = Process::BreakCount(); seen < breaks && seen < kBreaks; ++seen) {
      Console::Write("break, ");
      Console::WriteLine(FlagText());
    }
  }
  Process::End();
}
