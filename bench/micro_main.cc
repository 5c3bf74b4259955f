// The micro-benchmarks' main: the main thread becomes the task "*MAIN*", as
// in splitlog, before any benchmark runs.
#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "splitlog/input_reader.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "support/word_ops.h"

int main(int argc, char** argv) {
  Process::Start(argc, argv);
  WordOps::Initialize();
  Tasks::Initialize();
  CountSem::Initialize();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The writer tasks that the benchmarks started wait on; they end with the
  // process.
  Process::End();
}
