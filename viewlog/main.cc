#include <cstring>

#include "platform/process.h"
#include "platform/usage.h"
#include "support/input_pipe.h"
#include "support/termination.h"
#include "support/word_ops.h"
#include "viewlog/usage_text.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

namespace {

// viewlog's own options, by their place in kOptionTable.
enum OptionId : std::size_t { kFollow, kQuiet };
constexpr Usage::Option kOptionTable[] = {
    {"--follow", nullptr},
    {"--quiet", nullptr, "-q"},
};

// Reads the options and returns the place in argv of the first word after
// them.
int ReadOptions(int argc, char** argv) {
  Usage::OptionReader reader =
      Usage::StartReading(argc, argv, kOptionTable, sizeof kOptionTable / sizeof kOptionTable[0]);
  while (Usage::NextOption(reader, UsageText::kTexts)) {
    if (reader.index == kFollow) Viewer::SetFollow(true);
    if (reader.index == kQuiet) InputPipe::SetQuiet(true);
  }
  return reader.next;
}

}  // namespace

int main(int argc, char** argv) {
  // The words after the options are the command line as the program reads it.
  int first = ReadOptions(argc, argv);
  Process::Start(argc - (first - 1), argv + (first - 1));
  WordOps::Initialize();
  WindowTitle::Initialize();
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));
  bool failed = Viewer::RunViewer();
  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
