#pragma once
#include "bench/measure.h"

// bench_splitlog's report on standard output: the contenders side by side,
// splitlog's ratios to each of them, its own figures, and the targets.
namespace Report {

void PrintTables(const Measure::Options& options, const Measure::Figures& figures);
void PrintRatios(const Measure::Figures& figures);
void PrintSplitlogFigures(const Measure::Options& options, const Measure::Figures& figures);
void PrintTargets(const Measure::Options& options, const Measure::Figures& figures);
// --splitlog-only: one line for each of splitlog's runs.
void PrintSplitlogOnly(const Measure::Figures& figures);

}  // namespace Report
