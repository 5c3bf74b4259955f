#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/usage.h"
#include "splitlog/drop_counts.h"
#include "splitlog/output_channel.h"
#include "splitlog/splitter.h"
#include "splitlog/usage_text.h"
#include "support/console_screen.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "support/termination.h"
#include "support/word_ops.h"

namespace {

// Takes splitlog's own options out of the command line, so that the rest is
// read as it always is: --readers N (or --readers=N), from 1 to 16, and
// --mark-drops. A wrong count ends the program with status 1 and a word on
// standard error.
void TakeOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    if (std::strcmp(argv[i], "--mark-drops") == 0) {
      OutputChannels::SetMarkDrops(true);
      continue;
    }
    if (std::strcmp(argv[i], "--readers") == 0) {
      value = i + 1 < argc ? argv[++i] : "";
    } else if (std::strncmp(argv[i], "--readers=", 10) == 0) {
      value = argv[i] + 10;
    } else {
      argv[kept++] = argv[i];
      continue;
    }
    char* end = nullptr;
    unsigned long readers = std::strtoul(value, &end, 10);
    if (*value < '0' || *value > '9' || *end != '\0' || readers < 1 ||
        readers > OutputChannels::kMaxReaders) {
      std::fprintf(stderr, "splitlog: --readers takes a number from 1 to %u\n",
                   static_cast<unsigned>(OutputChannels::kMaxReaders));
      std::exit(Process::kStatusFailed);
    }
    OutputChannels::SetReaders(static_cast<std::uint32_t>(readers));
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
  Tasks::Initialize();
  CountSem::Initialize();

  ConsoleScreen::SizeConsoleFromArguments();
  terminationRequested = false;
  WordOps::Discard(Process::InstallBreakHandler(BreakHandler));
  DropCounts::Initialize();

  bool failed = RunSplitter();

  Process::End(failed ? Process::kStatusFailed : Process::kStatusDone);
}
