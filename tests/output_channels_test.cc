// splitlog's output channels with real readers on real pipes: a channel and
// its writer task in this process, lines queued as the reader of the
// transaction log queues them, and readers connected over the pipe's socket.
#include "splitlog/output_channels.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipes_testing.h"
#include "support/count_sem.h"
#include "support/tasks.h"
#include "tests/harness.h"
#include "tests/rules.h"
#include "tests/socket_buffer.h"
#include "tests/wait_until.h"

namespace {

constexpr char kPipeName[] = "KorvelSMTPLog";

// Numbered lines of one length, so that a count of bytes is a count of lines.
std::string Numbered(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 S line %05d\r\n", n);
  return text;
}
const std::size_t kNumberedLength = Numbered(0).size();

// How many numbered lines the kernel takes from a writer whose reader does
// not read, before a write would block.
int KernelLines() { return LinesTheKernelTakes(Numbered(0)); }

class OutputChannelsTest : public testing::Test {
 protected:
  void SetUp() override {
    CountSem::Initialize();
    pipe = new OutputChannels::OutputPipe{.name = kPipeName};
    ASSERT_TRUE(OutputChannels::OpenOutputPipe(*pipe));
    channel = &pipe->channels[0];
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, 3, "PipeSWriter",
                               reinterpret_cast<std::uintptr_t>(channel));
  }

  bool Connected() const { return channel->connected; }

  // The queued lines, oldest first.
  std::vector<std::string> Queued() {
    std::vector<std::string> lines;
    Locks::Obtain(channel->lock);
    for (std::uint32_t i = 0, at = channel->takeIndex; i < channel->slotCount; ++i) {
      const OutputChannels::QueueSlot& slot = channel->slots[(at + i) % channel->slotCount];
      if (slot.text != nullptr) lines.push_back(slot.text);
    }
    Locks::Release(channel->lock);
    return lines;
  }

  bool Taken(std::uint32_t slotIndex) {
    Locks::Obtain(channel->lock);
    bool taken = channel->slots[slotIndex].text == nullptr;
    Locks::Release(channel->lock);
    return taken;
  }

  // Brings the writer to a write that cannot finish: lines go one at a time
  // until the kernel holds all it takes, one more goes into the write that
  // blocks, and then 200 more are queued at once. Returns the number of
  // lines that the kernel holds.
  int StallWriter(Harness::SocketReader& reader) {
    int kernelLines = KernelLines();
    EXPECT_GT(kernelLines, 0);
    int n = 1;
    for (; n <= kernelLines + 1; ++n) {
      std::uint32_t slotIndex = channel->putIndex;
      OutputChannels::QueueLine(pipe, Numbered(n).c_str());
      EXPECT_TRUE(WaitUntil([&] { return Taken(slotIndex); })) << "line " << n;
      if (n <= kernelLines) {
        std::size_t bytes = n * kNumberedLength;
        EXPECT_TRUE(WaitUntil([&] { return reader.Unread() == bytes; })) << "line " << n;
      }
    }
    for (; n <= kernelLines + 1 + 200; ++n) OutputChannels::QueueLine(pipe, Numbered(n).c_str());
    return kernelLines;
  }

  Harness::PipeDir dir;
  // Lives, with its writer, until the process ends, as in the program.
  OutputChannels::OutputPipe* pipe = nullptr;
  OutputChannels::OutputChannel* channel = nullptr;
};

TEST_F(OutputChannelsTest, LinesWithoutAReaderAreDropped) {
  OutputChannels::QueueLine(pipe, "before a reader\r\n");
  EXPECT_TRUE(Queued().empty());
  Harness::PipeClient reader;
  ASSERT_EQ(reader.Open(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  OutputChannels::QueueLine(pipe, "after\r\n");
  ASSERT_TRUE(reader.ReadUntil("after\r\n"));
  EXPECT_EQ(reader.data, "after\r\n");
}

TEST_F(OutputChannelsTest, ALineOf128CharactersReachesTheReaderWhole) {
  Harness::PipeClient reader;
  ASSERT_EQ(reader.Open(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  const std::string line127 = std::string(125, 'a') + "\r\n";
  const std::string line128 = std::string(126, 'b') + "\r\n";
  // The reader's line of 128 characters has no terminator after it.
  char full[128];
  std::memset(full, 'c', sizeof full);
  full[126] = '\r';
  full[127] = '\n';
  OutputChannels::QueueLine(pipe, line127.c_str());
  OutputChannels::QueueLine(pipe, line128.c_str());
  OutputChannels::QueueLine(pipe, full);
  OutputChannels::QueueLine(pipe, "");
  OutputChannels::QueueLine(pipe, "end\r\n");
  ASSERT_TRUE(reader.ReadUntil("end\r\n"));
  EXPECT_EQ(reader.data, line127 + line128 + std::string(full, sizeof full) + "end\r\n");
}

// promise: splitlog.queue
TEST_F(OutputChannelsTest, AReaderThatDoesNotReadHolds32LinesBesidesTheBlockedWrite) {
  Harness::SocketReader reader;
  ASSERT_TRUE(reader.Connect(kPipeName));
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  int kernelLines = StallWriter(reader);
  // On Linux the kernel takes 6 such lines on top; allow for another kernel.
  EXPECT_LE(kernelLines, 16);
  RecordProperty("kernel_lines", kernelLines);

  // The kernel holds lines 1 to k, line k + 1 is in the blocked write, the
  // queue holds the next whole queue and every later line was dropped.
  const int last = kernelLines + 1 + static_cast<int>(Rules::kQueueSlots);
  std::vector<std::string> queued;
  for (int n = kernelLines + 2; n <= last; ++n) queued.push_back(Numbered(n));
  EXPECT_EQ(Queued(), queued);

  std::string delivered;
  for (int n = 1; n <= last; ++n) delivered += Numbered(n);
  ASSERT_TRUE(reader.ReadBytes(delivered.size()));
  OutputChannels::QueueLine(pipe, "after the reader read\r\n");
  ASSERT_TRUE(reader.ReadBytes(delivered.size() + 23));
  EXPECT_EQ(reader.data, delivered + "after the reader read\r\n");
}

// With a longer queue (--queue) a reader that does not read is owed as many
// lines more; StallWriter's 200 lines then find room for 100 of them.
class LongQueueTest : public OutputChannelsTest {
 protected:
  static constexpr std::uint32_t kSlots = 100;
  void SetUp() override {
    OutputChannels::SetQueue(kSlots);
    OutputChannelsTest::SetUp();
  }
  void TearDown() override { OutputChannels::SetQueue(OutputChannels::kQueueSlots); }
};

TEST_F(LongQueueTest, AReaderThatDoesNotReadHoldsTheWholeQueueBesidesTheBlockedWrite) {
  ASSERT_EQ(channel->slotCount, kSlots);
  Harness::SocketReader reader;
  ASSERT_TRUE(reader.Connect(kPipeName));
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  int kernelLines = StallWriter(reader);

  std::vector<std::string> queued;
  const int last = kernelLines + 1 + static_cast<int>(kSlots);
  for (int n = kernelLines + 2; n <= last; ++n) queued.push_back(Numbered(n));
  EXPECT_EQ(Queued(), queued);
  EXPECT_EQ(OutputChannels::CountLines(pipe, false).queueFull, 200 - kSlots);

  std::string delivered;
  for (int n = 1; n <= last; ++n) delivered += Numbered(n);
  ASSERT_TRUE(reader.ReadBytes(delivered.size()));
  EXPECT_EQ(reader.data, delivered);
}

// The longest queues with the most readers could hold 16.8 MB of lines;
// the copies of all of them together stay within kCopyBudget, and a line
// beyond it is dropped as for a full queue. Both pipes' 16 readers read
// nothing while lines of 127 characters, copies of 128, come for them.
TEST(CopyBudget, TheQueuesOfAllReadersHoldNoMoreThanTheBudget) {
  constexpr std::uint32_t kReaders = OutputChannels::kMaxReaders;
  constexpr std::uint32_t kSlots = OutputChannels::kMaxQueueSlots;
  CountSem::Initialize();
  OutputChannels::SetReaders(kReaders);
  OutputChannels::SetQueue(kSlots);
  Harness::PipeDir dir;
  const char* names[] = {"BudgetSMTPLog", "BudgetPOPLog"};
  OutputChannels::OutputPipe* pipes[2] = {};
  std::vector<Harness::SocketReader> readers(2 * kReaders);
  for (int pipe = 0; pipe < 2; ++pipe) {
    pipes[pipe] = new OutputChannels::OutputPipe{.name = names[pipe]};
    ASSERT_TRUE(OutputChannels::OpenOutputPipe(*pipes[pipe]));
    for (std::uint32_t i = 0; i < pipes[pipe]->readers; ++i)
      Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, 3, "PipeSWriter",
                                 reinterpret_cast<std::uintptr_t>(&pipes[pipe]->channels[i]));
    for (std::uint32_t i = 0; i < kReaders; ++i) {
      ASSERT_TRUE(readers[pipe * kReaders + i].Connect(names[pipe]));
      ASSERT_TRUE(WaitUntil([&] { return OutputChannels::ConnectedReaders(pipes[pipe]) > i; }));
    }
  }
  const std::string line = std::string(125, 'x') + "\r\n";
  constexpr int kLines = static_cast<int>(kSlots) + 100;
  for (int n = 0; n < kLines; ++n)
    for (OutputChannels::OutputPipe* pipe : pipes) OutputChannels::QueueLine(pipe, line.c_str());

  std::uint64_t queued = 0;
  std::uint64_t queueFull = 0;
  for (OutputChannels::OutputPipe* pipe : pipes) {
    for (std::uint32_t r = 0; r < pipe->readers; ++r) {
      OutputChannels::OutputChannel* instance = &pipe->channels[r];
      Locks::Obtain(instance->lock);
      for (std::uint32_t i = 0; i < instance->slotCount; ++i)
        queued += instance->slots[i].text != nullptr;
      Locks::Release(instance->lock);
      queueFull += OutputChannels::CountReaderLines(instance, false).queueFull;
    }
  }
  // Each writer holds one more copy in its waiting write, and the rest of a
  // line sent in part is queued whatever the budget: a line each at most.
  const std::uint64_t budgetLines = OutputChannels::kCopyBudget / (line.size() + 1);
  RecordProperty("queued", static_cast<int>(queued));
  EXPECT_LE(queued, budgetLines + 2 * kReaders);
  EXPECT_GE(queued, budgetLines - 2 * kReaders);
  EXPECT_GT(queueFull, 2u * kReaders * (kLines - kSlots));
  OutputChannels::SetReaders(1);
  OutputChannels::SetQueue(OutputChannels::kQueueSlots);
}

TEST_F(OutputChannelsTest, TheNextReaderFirstGetsTheLinesStillQueued) {
  Harness::SocketReader first;
  ASSERT_TRUE(first.Connect(kPipeName));
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  int kernelLines = StallWriter(first);

  // The first reader leaves with the kernel's lines unread: the blocked
  // write fails and its line is lost; the queued ones stay.
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }));
  EXPECT_EQ(Queued().size(), channel->slotCount);

  Harness::PipeClient second;
  ASSERT_EQ(second.OpenWhenThere(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  // The queue is full until the writer has passed its lines on: new lines
  // queued before that would be dropped, as the rules say.
  const int last = kernelLines + 1 + static_cast<int>(Rules::kQueueSlots);
  ASSERT_TRUE(second.ReadUntil(Numbered(last)));
  OutputChannels::QueueLine(pipe, "new one\r\n");
  OutputChannels::QueueLine(pipe, "new two\r\n");
  ASSERT_TRUE(second.ReadUntil("new two\r\n"));
  std::string expected;
  for (int n = kernelLines + 2; n <= last; ++n) expected += Numbered(n);
  EXPECT_EQ(second.data, expected + "new one\r\nnew two\r\n");
}

TEST_F(OutputChannelsTest, ASecondReaderIsRefusedUntilTheFirstHasGone) {
  Harness::PipeClient first, second;
  ASSERT_EQ(first.Open(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  EXPECT_EQ(second.Open(kPipeName), ERROR_PIPE_BUSY);

  // The writer learns at once that the first reader has gone, so a line
  // that comes just then is never written into its connection: it is
  // dropped for want of a reader, or kept in the queue for the next.
  first.Close();
  OutputChannels::QueueLine(pipe, "as the first reader leaves\r\n");
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }));

  ASSERT_EQ(second.OpenWhenThere(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  OutputChannels::QueueLine(pipe, "for the second\r\n");
  ASSERT_TRUE(second.ReadUntil("for the second\r\n"));
  OutputChannels::LineCounts counts = OutputChannels::CountLines(pipe, false);
  EXPECT_EQ(counts.writeFailed, 0u);
  if (counts.noReader == 1) {
    EXPECT_EQ(second.data, "for the second\r\n");
  } else {
    EXPECT_EQ(second.data, "as the first reader leaves\r\nfor the second\r\n");
  }
}

// A reader that leaves while no line comes is let go all the same, so the
// next one gets in and has the next line: none is written into the
// connection of the one that has gone.
TEST_F(OutputChannelsTest, AReaderThatLeavesAQuietPipeMakesRoomForTheNext) {
  Harness::PipeClient first;
  ASSERT_EQ(first.Open(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }));

  Harness::PipeClient second;
  ASSERT_EQ(second.Open(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  OutputChannels::QueueLine(pipe, "the next line\r\n");
  ASSERT_TRUE(second.ReadUntil("the next line\r\n"));
  EXPECT_EQ(second.data, "the next line\r\n");
  EXPECT_EQ(OutputChannels::CountLines(pipe, false).writeFailed, 0u);
}

// Every line is counted once, by what became of it; at the end the lines
// still held count as dropped, for want of a reader once it has gone.
TEST_F(OutputChannelsTest, CountsEveryLineByWhatBecameOfIt) {
  OutputChannels::QueueLine(pipe, "no reader yet\r\n");
  Harness::SocketReader reader;
  ASSERT_TRUE(reader.Connect(kPipeName));
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  int kernelLines = StallWriter(reader);

  // The kernel holds k lines, one is in the blocked write, a whole queue is
  // queued and the others of the 200 were dropped.
  const std::uint64_t queue = Rules::kQueueSlots;
  struct Count {
    const char* what;
    std::uint64_t got, want;
  };
  std::uint64_t routed = 1 + kernelLines + 1 + 200;
  OutputChannels::LineCounts during = OutputChannels::CountLines(pipe, false);
  OutputChannels::LineCounts stalled = OutputChannels::CountLines(pipe, true);
  reader.Close();
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }));
  OutputChannels::LineCounts gone = OutputChannels::CountLines(pipe, true);
  const Count counts[] = {
      {"routed", during.routed, routed},
      {"no reader", during.noReader, 1},
      {"queue full", during.queueFull, 200 - queue},
      {"write failed", during.writeFailed, 0},
      // Held by a reader that reads nothing: it fell behind.
      {"queue full, at the end", stalled.queueFull, 200 + 1},
      {"no reader, at the end", stalled.noReader, 1},
      // The blocked write failed as the reader went; the queued lines stay.
      {"write failed, reader gone", gone.writeFailed, 1},
      {"no reader, reader gone, at the end", gone.noReader, 1 + queue},
      {"queue full, reader gone, at the end", gone.queueFull, 200 - queue},
      {"routed, reader gone", gone.routed, routed},
  };
  for (const Count& c : counts) EXPECT_EQ(c.got, c.want) << c.what;
}

// The moment a writer ends its reader's connection and listens anew, held
// by the test: the writer waits there until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool open = false;
};
Gate disconnection;

void HoldTheDisconnection() {
  std::unique_lock<std::mutex> lock(disconnection.mutex);
  disconnection.held = true;
  disconnection.changed.notify_all();
  disconnection.changed.wait(lock, [] { return disconnection.open; });
}

bool DisconnectionHeld() {
  std::lock_guard<std::mutex> lock(disconnection.mutex);
  return disconnection.held;
}

// However the test ends, the writer is let go, before the test waits for
// a QueueLine that the writer may hold up.
struct OpenAtTheEnd {
  ~OpenAtTheEnd() {
    std::lock_guard<std::mutex> lock(disconnection.mutex);
    disconnection.open = true;
    disconnection.changed.notify_all();
  }
};

// With two readers, the writer of one that leaves ends its connection and
// listens anew: file calls under the pipe's own lock, which a storm of
// readers coming and going on that instance repeats thousands of times a
// second. QueueLine must never wait for them. Here the disconnection is
// held until the test lets it go; a line queued meanwhile reaches the
// reader that stays at once, and once let go, the next reader gets in and
// starts with the next line.
TEST(OutputChannelsWithTwoReaders, AReaderLeavingHoldsUpNoLineForTheOther) {
  Harness::PipeDir dir;
  std::future<void> queued;
  OpenAtTheEnd openAtTheEnd;
  CountSem::Initialize();
  PipesTesting::SetListenAgainHook(HoldTheDisconnection);
  OutputChannels::SetReaders(2);
  auto* pipe = new OutputChannels::OutputPipe{.name = kPipeName};
  bool opened = OutputChannels::OpenOutputPipe(*pipe);
  OutputChannels::SetReaders(1);
  ASSERT_TRUE(opened);
  ASSERT_EQ(pipe->readers, 2u);
  for (std::uint32_t i = 0; i < pipe->readers; ++i)
    Tasks::CreateTaskWithParam(OutputChannels::PipeWriter, 3, "PipeSWriter",
                               reinterpret_cast<std::uintptr_t>(&pipe->channels[i]));
  auto connected = [&] {
    int count = 0;
    for (std::uint32_t i = 0; i < pipe->readers; ++i) count += pipe->channels[i].connected ? 1 : 0;
    return count;
  };

  Harness::PipeClient stays, leaves;
  ASSERT_EQ(stays.Open(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return connected() == 1; }));
  ASSERT_EQ(leaves.OpenWhenFree(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return connected() == 2; }));
  leaves.Close();
  ASSERT_TRUE(WaitUntil(DisconnectionHeld)) << "the writer never ended the connection";

  const std::string line = "while the other reader leaves\r\n";
  queued = std::async(std::launch::async, [&] { OutputChannels::QueueLine(pipe, line.c_str()); });
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "QueueLine waited for the disconnection";
  EXPECT_TRUE(stays.ReadUntil(line));

  {
    std::lock_guard<std::mutex> lock(disconnection.mutex);
    disconnection.open = true;
    disconnection.changed.notify_all();
  }
  Harness::PipeClient next;
  ASSERT_EQ(next.OpenWhenFree(kPipeName), NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return connected() == 2; }));
  OutputChannels::QueueLine(pipe, "for both\r\n");
  EXPECT_TRUE(stays.ReadUntil("for both\r\n"));
  EXPECT_TRUE(next.ReadUntil("for both\r\n"));
  EXPECT_EQ(stays.data, line + "for both\r\n");
  EXPECT_EQ(next.data, "for both\r\n");
}

}  // namespace
