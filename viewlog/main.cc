#include <cstdint>
#include <cstdio>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/usage.h"
#include "support/input_pipe.h"
#include "support/termination.h"
#include "support/word_ops.h"
#include "viewlog/line_filter.h"
#include "viewlog/usage_text.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

namespace {

constexpr std::uint32_t kMostLines = 1000;
// No --lines: nothing is asked for on a connect.
constexpr std::uint32_t kNoLines = ~std::uint32_t{0};

// What the options set, as it is until they are read.
struct Settings {
  bool follow = false;
  std::uint32_t lines = kNoLines;
  bool catchUp = false;
  bool quiet = false;
  const char* grep = nullptr;
  const char* highlight = nullptr;
  bool showControls = false;
};

regex_t grep;
regex_t highlight;

// Compiles the expression of `option` into `regex`, or ends with the usage
// error and the reason the expression cannot be read.
void CompileOption(regex_t& regex, const char* option, const char* expression) {
  char error[LineFilter::kErrorSize];
  if (LineFilter::Compile(regex, expression, error)) return;
  char what[LineFilter::kErrorSize + 64];
  std::snprintf(what, sizeof what, "%s: %%s", option);
  // The expression goes in as the word: a "%s" within it is no place for
  // the reason.
  char message[2 * LineFilter::kErrorSize];
  std::snprintf(message, sizeof message, "'%s': %s", expression, error);
  Usage::UsageError(UsageText::kTexts, what, message);
}

// Reads the options, hands what they set to the parts, and returns the
// place in argv of the first word after them.
int ReadOptions(int argc, char** argv) {
  Settings set;
  const Usage::Option options[] = {
      {"--follow", nullptr, nullptr, Usage::Flag(set.follow)},
      {"--lines", "a number of lines from 0 to 1000", "-n", Usage::Count(set.lines, 0, kMostLines)},
      {"--catch-up", nullptr, nullptr, Usage::Flag(set.catchUp)},
      {"--quiet", nullptr, "-q", Usage::Flag(set.quiet)},
      {"--grep", "an extended regular expression", nullptr, Usage::Text(set.grep)},
      {"--highlight", "an extended regular expression", nullptr, Usage::Text(set.highlight)},
      {"--show-controls", nullptr, "-v", Usage::Flag(set.showControls)},
  };
  int first = Usage::ReadOptions(argc, argv, options, UsageText::kTexts);
  if (set.grep != nullptr) {
    CompileOption(grep, "--grep", set.grep);
    Viewer::SetGrep(&grep);
  }
  if (set.highlight != nullptr) {
    CompileOption(highlight, "--highlight", set.highlight);
    Viewer::SetHighlight(&highlight);
  }
  // Without --follow there is no later connect to catch up on.
  if (set.catchUp && !set.follow)
    Usage::UsageError(UsageText::kTexts, "%s needs --follow", "--catch-up");
  Viewer::SetFollow(set.follow);
  if (set.lines != kNoLines) Viewer::SetLines(static_cast<int>(set.lines));
  Viewer::SetCatchUp(set.catchUp);
  InputPipe::SetQuiet(set.quiet);
  if (set.showControls) Console::ShowControlsAlways();
  return first;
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
