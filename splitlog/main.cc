#include <cstdint>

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

// What the options set, as it is until they are read.
struct Settings {
  std::uint32_t readers = 1;
  std::uint32_t queue = OutputChannels::kQueueSlots;
  std::uint32_t backlog = 0;
  bool markDrops = false;
  bool stats = false;
  bool follow = false;
};

// Reads the options, hands what they set to the parts, and returns the
// place in argv of the first word after them.
int ReadOptions(int argc, char** argv) {
  Settings set;
  const Usage::Option options[] = {
      {"--readers", "a number of readers from 1 to 16", nullptr,
       Usage::Count(set.readers, 1, OutputChannels::kMaxReaders)},
      {"--queue", "a number of lines from 32 to 4096", nullptr,
       Usage::Count(set.queue, OutputChannels::kMinQueueSlots, OutputChannels::kMaxQueueSlots)},
      {"--backlog", "a number of lines from 0 to 1000", nullptr,
       Usage::Count(set.backlog, 0, Backlog::kMaxLines)},
      {"--mark-drops", nullptr, nullptr, Usage::Flag(set.markDrops)},
      {"--stats", nullptr, nullptr, Usage::Flag(set.stats)},
      {"--follow", nullptr, nullptr, Usage::Flag(set.follow)},
  };
  int first = Usage::ReadOptions(argc, argv, options, UsageText::kTexts);
  OutputChannels::SetReaders(set.readers);
  OutputChannels::SetQueue(set.queue);
  OutputChannels::SetBacklog(set.backlog);
  OutputChannels::SetMarkDrops(set.markDrops);
  if (set.stats) Stats::Enable();
  SetFollow(set.follow);
  return first;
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
