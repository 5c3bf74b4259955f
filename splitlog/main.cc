#include "platform/process.h"
#include "platform/usage.h"
#include "splitlog/input_reader.h"
#include "splitlog/splitter.h"
#include "splitlog/termination.h"
#include "splitlog/usage_text.h"
#include "support/console_screen.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "support/word_ops.h"

int main(int argc, char** argv) {
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  Process::Start(argc, argv);

  WordOps::Initialize();
  Tasks::Initialize();
  CountSem::Initialize();

  lineEnd[0] = '\r';
  lineEnd[1] = '\n';
  ConsoleScreen::SizeConsoleFromArguments();
  terminationRequested = false;
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));

  bool failed = RunSplitter();

  // The writer tasks end with the process; what is still queued is not written.
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
