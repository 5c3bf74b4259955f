#include "drainlog/drain.h"
#include "drainlog/usage_text.h"
#include "platform/process.h"
#include "platform/usage.h"

// No break handler: Ctrl+C ends drainlog at once, in the error stop, while
// SIGTERM and SIGHUP, a stop asked for, end it by the signal itself.
int main(int argc, char** argv) {
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  Process::EndOnStopSignals();
  Process::Start(argc, argv);
  bool failed = Drain::RunDrain();
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
