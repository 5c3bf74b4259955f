#include "platform/process.h"
#include "platform/usage.h"
#include "splitlog/drop_counts.h"
#include "splitlog/service_status.h"
#include "splitlog/splitter.h"
#include "splitlog/usage_text.h"
#include "support/console_screen.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "support/termination.h"
#include "support/word_ops.h"

int main(int argc, char** argv) {
  // Before anything that can wait: a status request never kills.
  DropCounts::Initialize();
  // The words after the options are the command line as the program reads it.
  int first = Usage::ReadStandardOptions(argc, argv, UsageText::kTexts);
  Process::Start(argc - (first - 1), argv + (first - 1));

  WordOps::Initialize();
  Tasks::Initialize();
  CountSem::Initialize();

  ConsoleScreen::SizeConsoleFromArguments();
  terminationRequested = false;
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));
  ServiceStatus::Initialize();

  bool failed = RunSplitter();

  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
