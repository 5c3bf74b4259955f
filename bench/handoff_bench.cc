// The hand-off of a line from QueueLine on the main thread to PipeWriter on
// its writer task, whose DosWrite is an in-memory count: one line at a time
// (each waits for its write: the wake-up of a sleeping writer), and a stream
// that keeps the queue at most full (no line dropped).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/fake_pipes.h"
#include "splitlog/output_channel.h"
#include "support/tasks.h"

namespace {

constexpr char kLine[] = "00000000000000000000S 004211 RCPT TO:<j.doe@example.com>......\r\n";

OutputChannels::OutputChannel* Channel() {
  static OutputChannels::OutputChannel* channel = [] {
    OutputChannels::OutputChannel* c = OutputChannels::OpenOutputChannel("\\PIPE\\BenchSMTPLog");
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, 3, "PipeSWriter",
                               reinterpret_cast<std::uintptr_t>(c));
    while (!c->connected) {
    }
    return c;
  }();
  return channel;
}

void WaitForWrites(std::uint64_t count) {
  while (FakePipes::writes.load(std::memory_order_acquire) < count) {
  }
}

void BM_HandoffOneByOne(benchmark::State& state) {
  OutputChannels::OutputChannel* channel = Channel();
  std::uint64_t queued = FakePipes::writes.load();
  for (auto _ : state) {
    OutputChannels::QueueLine(channel, kLine);
    WaitForWrites(++queued);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandoffOneByOne)->UseRealTime();

void BM_HandoffStream(benchmark::State& state) {
  OutputChannels::OutputChannel* channel = Channel();
  std::uint64_t queued = FakePipes::writes.load();
  for (auto _ : state) {
    while (queued - FakePipes::writes.load(std::memory_order_acquire) >=
           OutputChannels::kSlotCount) {
    }
    OutputChannels::QueueLine(channel, kLine);
    ++queued;
  }
  WaitForWrites(queued);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandoffStream)->UseRealTime();

}  // namespace
