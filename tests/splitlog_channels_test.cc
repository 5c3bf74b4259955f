// splitlog's output pipes as their readers and its user meet them at the
// end of a run: the lines still queued reach a reader that takes them, and
// one line on standard error counts what each pipe was given and dropped, at
// the end and whenever SIGUSR1 asks. The real program in a private pipe
// directory, its transaction log served and its pipes read by this process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/rules.h"
#include "tests/socket_buffer.h"
#include "tests/splitlog_readers.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::OnConsole;
using SplitlogReaders::AskForCounts;
using SplitlogReaders::DropLine;
using SplitlogReaders::PipeCounts;
using SplitlogReaders::Probes;

// The SMTP pipe's reader, taken by splitlog's writer.
Probes ConnectSmtpReader(Harness::PipeServer& server, Harness::PipeClient& reader) {
  Probes probes = SplitlogReaders::ConnectReader(server, reader, "KorvelSMTPLog", 'S');
  EXPECT_GT(probes.arrived, 0) << "the reader did not get in";
  return probes;
}

// Numbered lines of one length for a protocol's tag.
std::string Numbered(char tag, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01 10:00:00 %c line %05d\r\n", tag, n);
  return text;
}

Harness::SpawnOptions Options() {
  Harness::SpawnOptions options;
  options.captureErrors = true;
  return options;
}

// Standard error at the end: `lines` exactly, but for status lines that a
// SIGUSR1 sent again under ThreadSanitizer may have added before the last.
void ExpectErrors(Harness::Child& splitlog, const std::string& lines, const std::string& last) {
  std::string errors = Harness::ErrorOutput(splitlog);
  if (!kThreadSanitizer) {
    EXPECT_EQ(errors, lines + last);
  } else {
    EXPECT_EQ(errors.compare(0, lines.size(), lines), 0) << errors;
    EXPECT_TRUE(errors.size() >= last.size() &&
                errors.compare(errors.size() - last.size(), last.size(), last) == 0)
        << errors;
  }
}

// The last lines before the end of the input, or a break, reach a reader
// that keeps up, all of them, every time: 30 SMTP lines fit the queue and
// the kernel's buffer, so none is dropped on the way. A burst of 100 lines
// in one write (what a stall of the machine or of the server leaves) needs a
// longer queue, and with --queue 128 it too arrives whole.
TEST(SplitlogChannels, ABurstAtTheEndReachesAFastReaderWhole) {
  const std::string marker = "2024-05-01 10:00:01 - the burst is routed\r\n";
  struct Case {
    const char* ending;
    bool breaks;
    int lines;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"the end of the input", false, 30, {}},
                        {"Ctrl+C", true, 30, {}},
                        {"the end of the input, --queue 128", false, 100, {"--queue", "128"}},
                        {"Ctrl+C, --queue 128", true, 100, {"--queue", "128"}}};
  constexpr int kRuns = 10;
  for (const Case& c : cases) {
    std::string burst;
    for (int n = 1; n <= c.lines; ++n) burst += Numbered('S', n);
    for (int run = 1; run <= kRuns; ++run) {
      SCOPED_TRACE(std::string(c.ending) + ", run " + std::to_string(run));
      Harness::PipeDir dir;
      Harness::PipeServer server;
      Harness::Child splitlog;
      ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir, c.args));
      Harness::PipeClient reader;
      ConnectSmtpReader(server, reader);
      // The reader reads all the time from here on, as a viewer does.
      std::future<bool> reading =
          std::async(std::launch::async, [&reader] { return reader.ReadToEnd(); });

      ASSERT_EQ(server.Write(burst + marker), NO_ERROR);
      if (c.breaks) {
        // Once the line after the burst is on the console, the whole burst
        // is queued; the break then stops the reading.
        ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(marker)));
        ASSERT_TRUE(Harness::WaitUntilCaught(splitlog, SIGINT));
        Harness::Break(splitlog);
      } else {
        server.Close();
      }
      EXPECT_EQ(Harness::WaitExit(splitlog), 0);
      ASSERT_TRUE(reading.get());
      EXPECT_EQ(reader.data, burst);
      EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened + OnConsole(marker) +
                                               (c.breaks ? kTerminated : kEndOfData) + kFinished);
      // Only probes can have been dropped, for want of a reader: no line was
      // lost to a reader, so the end writes no drop line.
      EXPECT_EQ(Harness::ErrorOutput(splitlog), "");
    }
  }
}

// The option's bounds: a wrong length ends splitlog at once, with status 2,
// what is wrong and the usage line on standard error, before it makes any
// pipe.
TEST(SplitlogChannels, AQueueOutside32To4096IsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const Case cases[] = {
      {{"--queue", "31"}, "--queue takes a number from 32 to 4096, not '31'"},
      {{"--queue", "4097"}, "--queue takes a number from 32 to 4096, not '4097'"},
      {{"--queue=0x40"}, "--queue takes a number from 32 to 4096, not '0x40'"},
      {{"--queue=+64"}, "--queue takes a number from 32 to 4096, not '+64'"},
      {{"--queue"}, "--queue wants a number of lines from 32 to 4096"},
  };
  Harness::PipeDir dir;
  for (const Case& c : cases) SplitlogReaders::ExpectRefused(dir, c.args, c.what);
}

// A run whose drops are known: the POP pipe has no reader, and the SMTP
// pipe's reader stops reading once it is in. The kernel takes some lines from
// splitlog's writer (at least as many as from one line per write, more when
// they went in batches), every other one is dropped because the reader fell
// behind; SIGUSR1 tells the counts at once, while splitlog goes on.
// promise: splitlog.drop-line
TEST(SplitlogChannels, TheDropLineCountsEachPipesLinesByWhatBecameOfThem) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
  Harness::PipeClient reader;
  Probes probes = ConnectSmtpReader(server, reader);
  int lostProbes = probes.sent - probes.arrived;

  // Asked while it waits for more of its input: the read goes on.
  ASSERT_TRUE(Harness::WaitUntilCaught(splitlog, SIGUSR1));
  const std::string asked =
      DropLine(PipeCounts("SMTP", probes.sent, lostProbes, 0, 0), PipeCounts("POP", 0, 0, 0, 0));
  EXPECT_EQ(AskForCounts(splitlog), asked);

  constexpr int kSmtpLines = 100;
  constexpr int kPopLines = 40;
  const int kernelLines = LinesTheKernelTakes(Numbered('S', 0));
  ASSERT_GT(kernelLines, 0);
  ASSERT_LT(kernelLines, kSmtpLines);
  std::string input;
  for (int n = 1; n <= kSmtpLines; ++n) {
    input += Numbered('S', n);
    if (n <= kPopLines) input += Numbered('P', n);
  }
  const std::string unrouted = "2024-05-01 10:00:02 - after the status\r\n";
  ASSERT_EQ(server.Write(input + unrouted), NO_ERROR);
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(unrouted)));
  server.Close();

  // The reader that stopped reading holds the end one second at most.
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog),
            kOpening + kOpened + OnConsole(unrouted) + kEndOfData + kFinished);
  // What the kernel took is still there for the reader: whole lines in
  // order, from the first on, and every one it did not get counted as dropped.
  ASSERT_TRUE(reader.ReadToEnd());
  const std::size_t lineLength = Numbered('S', 0).size();
  ASSERT_EQ(reader.data.size() % lineLength, 0u) << reader.data;
  int got = 0, last = 0;
  for (std::size_t at = 0; at < reader.data.size(); at += lineLength, ++got) {
    int n = last + 1;
    while (n <= kSmtpLines && reader.data.compare(at, lineLength, Numbered('S', n)) != 0) ++n;
    ASSERT_LE(n, kSmtpLines) << "not one of the lines, or out of order, at " << at << ": "
                             << reader.data;
    if (got == 0) {
      EXPECT_EQ(n, 1) << "the first line the kernel held is not the first routed";
    }
    last = n;
  }
  EXPECT_GE(got, kernelLines);
  ExpectErrors(
      splitlog, asked,
      DropLine(PipeCounts("SMTP", probes.sent + kSmtpLines, lostProbes, kSmtpLines - got, 0),
               PipeCounts("POP", kPopLines, kPopLines, 0, 0)));
}

// SIGUSR1 while splitlog waits for its input pipe neither stops the wait
// nor counts as a failure to open it; the line comes even with nothing
// dropped, and the end then adds none.
TEST(SplitlogChannels, SigUsr1WhileWaitingTellsTheCountsAndTheWaitGoesOn) {
  Harness::PipeDir dir;
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, kOpening));
  ASSERT_TRUE(Harness::WaitUntilCaught(splitlog, SIGUSR1));
  const std::string asked = DropLine(PipeCounts("SMTP", 0, 0, 0, 0), PipeCounts("POP", 0, 0, 0, 0));
  EXPECT_EQ(AskForCounts(splitlog), asked);
  EXPECT_EQ(AskForCounts(splitlog), asked);

  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  std::string output = Harness::Output(splitlog);
  EXPECT_EQ(output.find("Failed"), std::string::npos) << output;
  EXPECT_TRUE(output.size() >= kOpened.size() + kEndOfData.size() + kFinished.size() &&
              output.compare(output.size() - (kOpened + kEndOfData + kFinished).size(),
                             std::string::npos, kOpened + kEndOfData + kFinished) == 0)
      << output;
  ExpectErrors(splitlog, asked + asked, "");
}

// Pipes that nobody reads, the normal case for a pipe nobody watches: each
// of their lines is dropped for want of a reader. SIGUSR1 tells it, with a
// pipe given exactly one line; the end writes no drop line, since no line
// was lost to a reader.
TEST(SplitlogChannels, LinesThatFoundNoReaderAreToldOnAskingButNotAtTheEnd) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
  const std::string unrouted = "2024-05-01 10:00:02 - all routed\r\n";
  ASSERT_EQ(server.Write(Numbered('P', 1) + Numbered('S', 1) + Numbered('P', 2) + unrouted),
            NO_ERROR);
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(unrouted)));
  ASSERT_TRUE(Harness::WaitUntilCaught(splitlog, SIGUSR1));
  const std::string asked = DropLine(PipeCounts("SMTP", 1, 1, 0, 0), PipeCounts("POP", 2, 2, 0, 0));
  EXPECT_EQ(asked,
            "splitlog: SMTP 1 line, 1 dropped (1 no reader, 0 queue full, 0 write failed); "
            "POP 2 lines, 2 dropped (2 no reader, 0 queue full, 0 write failed)\n");
  EXPECT_EQ(AskForCounts(splitlog), asked);
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog),
            kOpening + kOpened + OnConsole(unrouted) + kEndOfData + kFinished);
  ExpectErrors(splitlog, asked, "");
}

// The queue count of the SMTP part of a drop line; -1 when there is none.
long SmtpQueueFull(const std::string& line) {
  std::smatch found;
  static const std::regex kSmtp(
      "SMTP [0-9]+ lines?, [0-9]+ dropped \\([0-9]+ no reader, ([0-9]+) queue full");
  return std::regex_search(line, found, kSmtp) ? std::stol(found[1]) : -1;
}

// A reader that is in and then takes nothing more, while far more SMTP lines
// come than the kernel holds for it, the writer's own write and the 32
// slots take: the kernel is filled first, one line at a time, as the
// routing thread sends them itself, so that the lines after them are
// queued for the reader, and the rest dropped as queue full. (Sent in one
// batch, 32 short lines would all fit what the kernel holds.)
struct StalledReader {
  static constexpr int kLines = 400;
  Harness::PipeDir dir;
  Harness::PipeServer server;
  Harness::Child splitlog;
  Harness::SocketReader reader;
  Probes probes;
  int kernelLines = 0;
  // Up once every line has been routed, so that the queue is as full as it
  // gets.
  void Start() {
    ASSERT_TRUE(SplitlogReaders::StartOnServedLog(server, splitlog, dir));
    ASSERT_TRUE(reader.Connect("KorvelSMTPLog"));
    // Probes until one arrives: the writer has then taken the reader.
    const std::string probe = "2024-05-01 09:59:59 S probe\r\n";
    ASSERT_TRUE(WaitUntil([&] {
      server.Write(probe);
      ++probes.sent;
      return reader.ReadUntil(probe, 0.02);
    }));
    const std::string lastProbe = "2024-05-01 09:59:59 S last probe\r\n";
    ASSERT_EQ(server.Write(lastProbe), NO_ERROR);
    ++probes.sent;
    ASSERT_TRUE(reader.ReadUntil(lastProbe));
    probes.arrived = static_cast<int>(SplitlogReaders::Occurrences(reader.data, "probe\r\n"));
    reader.data.clear();

    const std::size_t length = Numbered('S', 0).size();
    kernelLines = LinesTheKernelTakes(Numbered('S', 0));
    ASSERT_GT(kernelLines, 0);
    ASSERT_LT(kernelLines + 1 + static_cast<int>(Rules::kQueueSlots), kLines / 2);
    for (int n = 1; n <= kernelLines; ++n) {
      ASSERT_EQ(server.Write(Numbered('S', n)), NO_ERROR);
      ASSERT_TRUE(WaitUntil([&] { return reader.Unread() == n * length; }))
          << "line " << n << " did not reach the kernel";
    }
    std::string input;
    for (int n = kernelLines + 1; n <= kLines; ++n) input += Numbered('S', n);
    ASSERT_EQ(server.Write(input + kRouted), NO_ERROR);
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, OnConsole(kRouted)));
  }
  // After splitlog has ended: how many of the lines the reader gets, which
  // are those the kernel held for it, the first ones.
  int LinesTheReaderGets() {
    const std::size_t unread = reader.Unread();
    EXPECT_TRUE(reader.ReadBytes(unread));
    const std::size_t length = Numbered('S', 0).size();
    EXPECT_EQ(reader.data.size() % length, 0u) << reader.data;
    int got = static_cast<int>(reader.data.size() / length);
    std::string expected;
    for (int n = 1; n <= got; ++n) expected += Numbered('S', n);
    EXPECT_EQ(reader.data, expected);
    EXPECT_EQ(got, kernelLines);
    return got;
  }
  inline static const std::string kRouted = "2024-05-01 10:00:02 - all routed\r\n";
};

// SIGUSR1 while lines wait in the queue for a connected reader: they may
// still reach it, so only the lines that found the queue full count as
// dropped. The end counts the queued ones too, since the reader never took
// them.
TEST(SplitlogChannels, SigUsr1DoesNotCountLinesStillQueuedForAConnectedReader) {
  StalledReader run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(Harness::WaitUntilCaught(run.splitlog, SIGUSR1));
  const std::string asked = AskForCounts(run.splitlog);
  run.server.Close();
  EXPECT_EQ(Harness::WaitExit(run.splitlog), 0);
  const int got = run.LinesTheReaderGets();
  const int lostProbes = run.probes.sent - run.probes.arrived;
  const long queueFull = SmtpQueueFull(asked);
  // The queue's slots are full, and the writer's own write may hold one
  // line more.
  const long queue = Rules::kQueueSlots;
  EXPECT_GE(queueFull, StalledReader::kLines - got - queue - 1) << asked;
  EXPECT_LE(queueFull, StalledReader::kLines - got - queue)
      << asked << "the queued lines count as dropped";
  EXPECT_EQ(asked, DropLine(PipeCounts("SMTP", run.probes.sent + StalledReader::kLines, lostProbes,
                                       static_cast<int>(queueFull), 0),
                            PipeCounts("POP", 0, 0, 0, 0)));
  ExpectErrors(run.splitlog, asked,
               DropLine(PipeCounts("SMTP", run.probes.sent + StalledReader::kLines, lostProbes,
                                   StalledReader::kLines - got, 0),
                        PipeCounts("POP", 0, 0, 0, 0)));
}

// At the end of the input the lines queued for a reader that takes none of
// them hold splitlog one second, and no longer; they then count as queue
// full.
TEST(SplitlogChannels, LinesQueuedForAReaderThatTakesNoneHoldTheEndAboutASecond) {
  StalledReader run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  std::chrono::steady_clock::time_point ended = std::chrono::steady_clock::now();
  run.server.Close();
  EXPECT_EQ(Harness::WaitExit(run.splitlog), 0);
  long took = MillisecondsSince(ended);
  std::printf("splitlog ended %ld ms after its input with lines queued for a stalled reader\n",
              took);
  RecordProperty("end_with_a_stalled_reader_ms", static_cast<int>(took));
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(Harness::Output(run.splitlog),
            kOpening + kOpened + OnConsole(StalledReader::kRouted) + kEndOfData + kFinished);
  const int got = run.LinesTheReaderGets();
  EXPECT_LE(got + 1 + static_cast<int>(Rules::kQueueSlots), StalledReader::kLines)
      << "the queue was never full";
  const int lostProbes = run.probes.sent - run.probes.arrived;
  ExpectErrors(run.splitlog, "",
               DropLine(PipeCounts("SMTP", run.probes.sent + StalledReader::kLines, lostProbes,
                                   StalledReader::kLines - got, 0),
                        PipeCounts("POP", 0, 0, 0, 0)));
}

}  // namespace
