// The order in which an output channel's lines reach its reader when both
// the thread that routes them (a send of its own while the queue is empty
// and the writer idle) and the writer task (its batches) send them. The
// reader is a scripted one that takes everything, pauses and resumes on the
// test's word, so that each path is taken when the test says and not when
// the machine's timing happens to allow it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "splitlog/input_reader.h"
#include "splitlog/output_channels.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "support/termination.h"
#include "tests/scripted_pipes.h"
#include "tests/wait_until.h"

namespace {

std::string Line(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S line %02d\r\n", n);
  return text;
}

// A channel with its writer task running on the scripted pipe. At its end
// the reader leaves, so that the writer lets it go and ends; the channel is
// left to the end of the process, as in the program.
struct ServedChannel {
  ServedChannel() {
    terminationRequested = false;
    CountSem::Initialize();
    ScriptedPipes::Serve();
    pipe = new OutputChannels::OutputPipe{.name = "KorvelSMTPLog"};
    if (!OutputChannels::OpenOutputPipe(*pipe)) return;
    channel = &pipe->channels[0];
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, 3, "PipeSWriter",
                               reinterpret_cast<std::uintptr_t>(channel));
  }
  ~ServedChannel() {
    if (channel == nullptr) return;
    terminationRequested = true;
    ScriptedPipes::ReaderLeaves();
    EXPECT_TRUE(WaitUntil([&] { return !channel->connected.load(); }));
    OutputChannels::NoteInputHeld(0);
  }
  void Queue(int n) { OutputChannels::QueueLine(pipe, Line(n).c_str()); }
  std::uint64_t Sent() const { return channel->sentWhole.load(); }
  std::uint64_t Done() const { return channel->sentWhole.load() + channel->passedOn.load(); }
  OutputChannels::OutputPipe* pipe = nullptr;
  OutputChannels::OutputChannel* channel = nullptr;
};

// Lines 1 to `last`, in order.
std::string Lines(int last) {
  std::string text;
  for (int n = 1; n <= last; ++n) text += Line(n);
  return text;
}

// The reader keeps up, pauses, takes a little while the writer's write still
// waits, resumes, and the input falls behind while the writer is busy
// elsewhere: the direct sends and the writer's batches take turns, and every
// line reaches the reader once and in its place.
TEST(SendOrder, LinesKeepTheirOrderWhicheverThreadSendsThem) {
  ServedChannel served;
  ASSERT_NE(served.channel, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return served.channel->connected.load(); }));

  // The reader keeps up and the writer is idle: the routing thread sends.
  served.Queue(1);
  served.Queue(2);
  EXPECT_EQ(served.Sent(), 2u) << "the lines did not go by the direct send";

  // The reader pauses: line 3 is queued, and the writer's write of it waits,
  // with the queue empty behind it. The reader then takes a send that does
  // not wait, while that write still waits for it: lines 4 to 6 must still
  // queue behind line 3.
  ScriptedPipes::SetReader(false, true);
  served.Queue(3);
  ASSERT_TRUE(ScriptedPipes::WaitForWaitingWrite());
  ScriptedPipes::SetReader(true, true);
  served.Queue(4);
  served.Queue(5);
  served.Queue(6);
  EXPECT_EQ(served.Sent(), 2u) << "a line went by the direct send during the writer's write";

  // The reader resumes: the writer finishes line 3 and sends 4 to 6 in a
  // batch; the routing thread then sends again.
  ScriptedPipes::SetReader(true, false);
  ASSERT_TRUE(WaitUntil([&] { return served.Done() == 6 && !served.channel->writing.load(); }));
  served.Queue(7);
  EXPECT_EQ(served.Sent(), 3u) << "line 7 did not go by the direct send";

  // The input falls behind while the writer sleeps: lines 8 and 9 wait for
  // it in the queue, and it is woken but held before it takes them. The
  // input then catches up, with the writer still away: line 10 must queue
  // behind them.
  ScriptedPipes::HoldWakes(true);
  ASSERT_TRUE(ScriptedPipes::WaitForSleepingWriter());
  OutputChannels::NoteInputHeld(OutputChannels::kSmallBacklog + 1);
  served.Queue(8);
  served.Queue(9);
  OutputChannels::NoteInputHeld(0);
  served.Queue(10);
  EXPECT_EQ(served.Sent(), 3u) << "line 10 went by the direct send past queued lines";
  ScriptedPipes::HoldWakes(false);
  ASSERT_TRUE(WaitUntil([&] { return served.Done() == 10 && !served.channel->writing.load(); }));

  // And once the queue is empty again, the routing thread sends at once.
  served.Queue(11);
  EXPECT_EQ(served.Sent(), 4u);
  EXPECT_EQ(ScriptedPipes::Taken(), Lines(11));
  EXPECT_EQ(served.channel->droppedQueueFull.load() + served.pipe->droppedNoReader.load(), 0u);
}

// Who sends a line to an idle reader is decided by the input held: the
// routing thread while it holds little, the writer for a real backlog. The
// cases run in turn on one reader, so that the lines of both paths must
// reach it in their order.
TEST(SendOrder, TheRoutingThreadSendsOnlyWhileLittleInputIsHeld) {
  struct Case {
    const char* what;
    std::uint32_t held;
    bool byRoutingThread;
  };
  const Case cases[] = {
      {"no input held", 0, true},
      {"a backlog", OutputChannels::kSmallBacklog + 1, false},
      {"a few lines held", OutputChannels::kSmallBacklog, true},
      {"a full input buffer", InputReader::kInputBufferSize, false},
      {"one line held", 60, true},
  };
  ServedChannel served;
  ASSERT_NE(served.channel, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return served.channel->connected.load(); }));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The writer asleep with the queue empty: the reader is idle.
    ASSERT_TRUE(ScriptedPipes::WaitForSleepingWriter());
    std::uint64_t sent = served.Sent();
    std::uint64_t passed = served.channel->passedOn.load();
    OutputChannels::NoteInputHeld(c.held);
    served.Queue(++n);
    served.Queue(++n);
    ASSERT_TRUE(WaitUntil([&] { return served.Done() == static_cast<std::uint64_t>(n); }));
    EXPECT_EQ(served.Sent() - sent, c.byRoutingThread ? 2u : 0u);
    EXPECT_EQ(served.channel->passedOn.load() - passed, c.byRoutingThread ? 0u : 2u);
  }
  EXPECT_EQ(ScriptedPipes::Taken(), Lines(n));
}

}  // namespace
