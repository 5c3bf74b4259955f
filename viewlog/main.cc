#include "platform/process.h"
#include "platform/usage.h"
#include "support/termination.h"
#include "support/word_ops.h"
#include "viewlog/usage_text.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

int main(int argc, char** argv) {
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  Process::Start(argc, argv);
  WordOps::Initialize();
  WindowTitle::Initialize();
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));
  bool failed = Viewer::RunViewer();
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
