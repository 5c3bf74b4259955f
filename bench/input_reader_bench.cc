// NextLine over the generated log held in memory: once with reads that fill
// all the room asked for, and once with one line per read, as a writer that
// writes one line per write gives them.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_log.h"
#include "bench/fake_pipes.h"
#include "splitlog/input_reader.h"

namespace {

const std::string& GeneratedLog() {
  static const std::string log = [] {
    std::string text;
    char line[BenchLog::kMaxLine];
    for (std::uint64_t i = 0; text.size() < (1u << 20); ++i) {
      BenchLog::Kind kind;
      text.append(line, BenchLog::MakeLine(i, line, &kind));
    }
    return text;
  }();
  return log;
}

void BM_NextLine(benchmark::State& state) {
  const std::string& log = GeneratedLog();
  static InputReader::ReaderState reader;
  std::int64_t lines = 0;
  for (auto _ : state) {
    FakePipes::SetInput(log.data(), log.size(), static_cast<std::size_t>(state.range(0)));
    reader.input = 1;
    InputReader::FirstRead(reader);
    while (InputReader::NextLine(reader) > 0) ++lines;
    benchmark::DoNotOptimize(reader.line);
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
  state.SetLabel(state.range(0) == 0 ? "one line per read" : "full reads");
}
BENCHMARK(BM_NextLine)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
