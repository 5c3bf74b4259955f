#include <cstring>

#include "platform/process.h"
#include "platform/usage.h"
#include "support/termination.h"
#include "support/word_ops.h"
#include "viewlog/usage_text.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

namespace {

// Takes viewlog's own option, --follow, out of the command line, so that the
// rest is read as it always is.
void TakeOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--follow") == 0) {
      Viewer::SetFollow(true);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  Usage::AnswerStandardOptions(argc, argv, UsageText::kHelp, UsageText::kVersion);
  TakeOptions(argc, argv);
  Process::Start(argc, argv);
  WordOps::Initialize();
  WindowTitle::Initialize();
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));
  bool failed = Viewer::RunViewer();
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
