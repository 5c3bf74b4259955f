#pragma once
#include "bench/measure.h"

// bench_splitlog's report on standard output: the contenders side by side,
// splitlog's ratios to each of them beside the state of the machine in each
// run, the system calls a line, its own figures, and the targets.
namespace Report {

void PrintTables(const Measure::Options& options, const Measure::Figures& figures);
// splitlog's figures over each contender's, each beside the wake-up probe
// and the load of that contender's run.
void PrintRatios(const Measure::Options& options, const Measure::Figures& figures);
// The system calls and context switches a line of each contender.
void PrintCalls(const Measure::Options& options, const Measure::Figures& figures);
void PrintSplitlogFigures(const Measure::Options& options, const Measure::Figures& figures);
void PrintTargets(const Measure::Options& options, const Measure::Figures& figures);
// --splitlog-only: one line for each of splitlog's runs.
void PrintSplitlogOnly(const Measure::Figures& figures);

}  // namespace Report
