#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/usage.h"
#include "splitlog/backlog.h"
#include "splitlog/drop_counts.h"
#include "splitlog/output_channels.h"
#include "splitlog/service_status.h"
#include "splitlog/splitter.h"
#include "splitlog/stats.h"
#include "splitlog/usage_text.h"
#include "support/console_screen.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "support/termination.h"
#include "support/word_ops.h"

namespace {

// splitlog's own options, by their place in kOptionTable.
enum OptionId : std::size_t { kReaders, kQueue, kBacklog, kMarkDrops, kStats, kFollow };
constexpr Usage::Option kOptionTable[] = {
    {"--readers", "a number of readers from 1 to 16"},
    {"--queue", "a number of lines from 32 to 4096"},
    {"--backlog", "a number of lines from 0 to 1000"},
    {"--mark-drops", nullptr},
    {"--stats", nullptr},
    {"--follow", nullptr},
};

// A whole number from `least` to `most`, written in decimal digits alone;
// false for anything else.
bool ReadCount(const char* value, unsigned long least, unsigned long most, std::uint32_t& count) {
  char* end = nullptr;
  unsigned long number = std::strtoul(value, &end, 10);
  if (*value < '0' || *value > '9' || *end != '\0' || number < least || number > most) return false;
  count = static_cast<std::uint32_t>(number);
  return true;
}

// Reads the options and returns the place in argv of the first word after
// them: --readers N, from 1 to 16, --queue N, from 32 to 4096, --backlog N,
// from 0 to 1000, --mark-drops,
// --stats and --follow.
int ReadOptions(int argc, char** argv) {
  Usage::OptionReader reader =
      Usage::StartReading(argc, argv, kOptionTable, sizeof kOptionTable / sizeof kOptionTable[0]);
  while (Usage::NextOption(reader, UsageText::kTexts)) {
    switch (reader.index) {
      case kReaders: {
        std::uint32_t readers = 0;
        if (!ReadCount(reader.value, 1, OutputChannels::kMaxReaders, readers))
          Usage::UsageError(UsageText::kTexts, "--readers takes a number from 1 to 16, not '%s'",
                            reader.value);
        OutputChannels::SetReaders(readers);
        break;
      }
      case kQueue: {
        std::uint32_t slots = 0;
        if (!ReadCount(reader.value, OutputChannels::kMinQueueSlots, OutputChannels::kMaxQueueSlots,
                       slots))
          Usage::UsageError(UsageText::kTexts, "--queue takes a number from 32 to 4096, not '%s'",
                            reader.value);
        OutputChannels::SetQueue(slots);
        break;
      }
      case kBacklog: {
        std::uint32_t lines = 0;
        if (!ReadCount(reader.value, 0, Backlog::kMaxLines, lines))
          Usage::UsageError(UsageText::kTexts, "--backlog takes a number from 0 to 1000, not '%s'",
                            reader.value);
        OutputChannels::SetBacklog(lines);
        break;
      }
      case kMarkDrops:
        OutputChannels::SetMarkDrops(true);
        break;
      case kStats:
        Stats::Enable();
        break;
      case kFollow:
        SetFollow(true);
        break;
    }
  }
  return reader.next;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything that can wait: a status request never kills.
  DropCounts::Initialize();
  // The words after the options are the command line as the program reads it.
  int first = ReadOptions(argc, argv);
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
