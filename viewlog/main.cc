#include "platform/process.h"
#include "platform/usage.h"
#include "support/termination.h"
#include "support/word_ops.h"
#include "viewlog/usage_text.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

int main(int argc, char** argv) {
  // The words after the options are the command line as the program reads it.
  int first = Usage::ReadStandardOptions(argc, argv, UsageText::kTexts);
  Process::Start(argc - (first - 1), argv + (first - 1));
  WordOps::Initialize();
  WindowTitle::Initialize();
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));
  bool failed = Viewer::RunViewer();
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
