// A line from QueueLine on the main thread into an in-memory pipe that only
// counts: one line at a time (each waits for its write) and a stream that
// keeps the queue at most full (no line dropped). With the argument 0 the
// main thread holds no input, so QueueLine sends while the queue is empty;
// with 4096 it is behind its input and every line is handed off to the
// writer task (the wake-up of a sleeping writer, and its batches).
#include <benchmark/benchmark.h>

#include <cstring>

#include "splitlog/output_channels.h"
#include "support/tasks.h"

namespace {

constexpr char kLine[] = "00000000000000000000S 004211 RCPT TO:<j.doe@example.com>......\r\n";

OutputChannels::OutputPipe* Pipe() {
  static OutputChannels::OutputPipe* pipe = [] {
    auto* p = new OutputChannels::OutputPipe{.name = "BenchSMTPLog"};
    OutputChannels::OpenOutputPipe(*p);
    OutputChannels::OutputChannel* c = &p->channels[0];
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, 3, "PipeSWriter",
                               reinterpret_cast<std::uintptr_t>(c));
    while (!c->connected) {
    }
    return p;
  }();
  return pipe;
}

// Lines done with: counted once their slots are free again (a line the
// writer sends stays in its slot until the send is over).
std::uint64_t Done(const OutputChannels::OutputChannel* channel) {
  return channel->sentWhole.load(std::memory_order_acquire) +
         channel->passedOn.load(std::memory_order_acquire);
}

void WaitUntilDone(const OutputChannels::OutputChannel* channel, std::uint64_t count) {
  while (Done(channel) < count) {
  }
}

void BM_HandoffOneByOne(benchmark::State& state) {
  OutputChannels::OutputPipe* pipe = Pipe();
  OutputChannels::OutputChannel* channel = &pipe->channels[0];
  OutputChannels::NoteInputHeld(static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t queued = Done(channel);
  for (auto _ : state) {
    OutputChannels::QueueLine(pipe, kLine);
    WaitUntilDone(channel, ++queued);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandoffOneByOne)->Arg(0)->Arg(4096)->UseRealTime();

void BM_HandoffStream(benchmark::State& state) {
  OutputChannels::OutputPipe* pipe = Pipe();
  OutputChannels::OutputChannel* channel = &pipe->channels[0];
  OutputChannels::NoteInputHeld(static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t queued = Done(channel);
  for (auto _ : state) {
    while (queued - Done(channel) >= channel->slotCount) {
    }
    OutputChannels::QueueLine(pipe, kLine);
    ++queued;
  }
  WaitUntilDone(channel, queued);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandoffStream)->Arg(0)->Arg(4096)->UseRealTime();

}  // namespace
