#include "drainlog/drain.h"
#include "drainlog/usage_text.h"
#include "platform/process.h"
#include "platform/usage.h"

// No break handler: Ctrl+C ends drainlog at once, in the error stop, while
// SIGTERM and SIGHUP, a stop asked for, end it by the signal itself.
int main(int argc, char** argv) {
  Process::EndOnStopSignals();
  // The words after the options are the command line as the program reads it.
  int first = Usage::ReadStandardOptions(argc, argv, UsageText::kTexts);
  Process::Start(argc - (first - 1), argv + (first - 1));
  bool failed = Drain::RunDrain();
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
