#include "platform/process.h"
#include "platform/usage.h"
#include "splitlog/drop_counts.h"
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
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  Process::Start(argc, argv);

  WordOps::Initialize();
  Tasks::Initialize();
  CountSem::Initialize();

  ConsoleScreen::SizeConsoleFromArguments();
  terminationRequested = false;
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));

  bool failed = RunSplitter();

  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
