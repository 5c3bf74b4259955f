#include <cstdio>
#include <cstring>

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

// viewlog's own options, by their place in kOptionTable.
enum OptionId : std::size_t { kFollow, kLines, kCatchUp, kQuiet, kGrep, kHighlight, kShowControls };
constexpr Usage::Option kOptionTable[] = {
    {"--follow", nullptr},
    {"--lines", "a number of lines from 0 to 1000", "-n"},
    {"--catch-up", nullptr},
    {"--quiet", nullptr, "-q"},
    {"--grep", "an extended regular expression"},
    {"--highlight", "an extended regular expression"},
    {"--show-controls", nullptr, "-v"},
};

constexpr unsigned long kMostLines = 1000;

regex_t grep;
regex_t highlight;
bool grepCompiled = false;
bool highlightCompiled = false;

// Compiles the value of --grep or --highlight into `regex`, in place of
// one given before, or ends with the usage error and the reason the
// expression cannot be read.
void CompileOption(regex_t& regex, bool& compiled, const Usage::OptionReader& reader) {
  if (compiled) regfree(&regex);
  char error[LineFilter::kErrorSize];
  compiled = LineFilter::Compile(regex, reader.value, error);
  if (compiled) return;
  char what[LineFilter::kErrorSize + 64];
  std::snprintf(what, sizeof what, "%s: %%s", kOptionTable[reader.index].name);
  // The expression goes in as the word: a "%s" within it is no place for
  // the reason.
  char message[2 * LineFilter::kErrorSize];
  std::snprintf(message, sizeof message, "'%s': %s", reader.value, error);
  Usage::UsageError(UsageText::kTexts, what, message);
}

// Reads the options and returns the place in argv of the first word after
// them.
int ReadOptions(int argc, char** argv) {
  Usage::OptionReader reader =
      Usage::StartReading(argc, argv, kOptionTable, sizeof kOptionTable / sizeof kOptionTable[0]);
  bool following = false;
  bool catchingUp = false;
  while (Usage::NextOption(reader, UsageText::kTexts)) {
    if (reader.index == kFollow) following = true;
    if (reader.index == kLines) {
      unsigned long lines = 0;
      if (!Usage::ReadCount(reader.value, 0, kMostLines, lines))
        Usage::UsageError(UsageText::kTexts, "--lines takes a number from 0 to 1000, not '%s'",
                          reader.value);
      Viewer::SetLines(static_cast<int>(lines));
    }
    if (reader.index == kCatchUp) catchingUp = true;
    if (reader.index == kQuiet) InputPipe::SetQuiet(true);
    if (reader.index == kGrep) {
      CompileOption(grep, grepCompiled, reader);
      Viewer::SetGrep(&grep);
    }
    if (reader.index == kHighlight) {
      CompileOption(highlight, highlightCompiled, reader);
      Viewer::SetHighlight(&highlight);
    }
    if (reader.index == kShowControls) Console::ShowControlsAlways();
  }
  // Without --follow there is no later connect to catch up on.
  if (catchingUp && !following)
    Usage::UsageError(UsageText::kTexts, "%s needs --follow", "--catch-up");
  Viewer::SetFollow(following);
  Viewer::SetCatchUp(catchingUp);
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
