// splitlog as a user meets it: the real program in a private pipe directory,
// the transaction log served and the SMTP and POP logs read by this process,
// real breaks, and the console's exact bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/splitlog_readers.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::kEndOfData;
using ConsoleText::kFinished;
using ConsoleText::kOpened;
using ConsoleText::kOpening;
using ConsoleText::kTerminated;
using ConsoleText::kWaiting;
using ConsoleText::Milliseconds;
using ConsoleText::NoticesAt;
using ConsoleText::NoticesBy;
using ConsoleText::OnConsole;

using Clock = std::chrono::steady_clock;

// TERM names a real terminal, so that only standard output being no
// terminal keeps the escape sequences out.
Harness::SpawnOptions Options() {
  Harness::SpawnOptions options;
  options.env = {"TERM=xterm"};
  return options;
}

std::string FileText(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(Splitlog, ReadsAPipeThatIsThereAtOnceToItsEnd) {
  // Lines that no output pipe takes are shown between the marks; with no
  // reader on the SMTP and POP pipes their lines are dropped. The tail
  // without a line end is shown whole, with CR LF added.
  const std::string input =
      "2024-05-01 10:00:00 - korvel started\r\n"
      "2024-05-01 10:00:01 S 220 mail.example.test ESMTP\r\n"
      "2024-05-01 10:00:02 P +OK POP3 ready\r\n"
      "short\r\n"
      "\r\n"
      "2024-05-01 10:00:03 s lower case\r\n"
      "tail!!";
  const std::string console = kOpening + kOpened +
                              OnConsole(
                                  "2024-05-01 10:00:00 - korvel started\r\n"
                                  "short\r\n"
                                  "\r\n"
                                  "2024-05-01 10:00:03 s lower case\r\n"
                                  "tail!!\r\n") +
                              kEndOfData + kFinished;
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "standard output a file" : "standard output a pipe");
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    Harness::SpawnOptions options = Options();
    FILE* file = toFile ? std::tmpfile() : nullptr;
    if (file != nullptr) options.outputFd = fileno(file);
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, options);
    ASSERT_TRUE(server.WaitForClient());
    EXPECT_EQ(server.Write(input), NO_ERROR);
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    std::string output = file != nullptr ? FileText(fileno(file)) : Harness::Output(splitlog);
    EXPECT_EQ(output, console);
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    if (file != nullptr) std::fclose(file);
  }
}

// What standard output is cannot change in a run: the console looks at it
// once, not once a line. strace counts the looks (fstat of descriptor 1) of
// a run that writes 500 lines to standard output, a pipe or a file.
TEST(Splitlog, LooksAtItsConsoleOncePerRun) {
  const std::string strace = Harness::FindProgram("strace");
  ASSERT_NE(strace, "") << "strace is not installed";
  std::string input;
  for (int n = 1; n <= 500; ++n)
    input += "2024-05-01 10:00:00 - line " + std::to_string(n) + "\r\n";
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "standard output a file" : "standard output a pipe");
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    const std::string trace = dir.File("trace");
    Harness::SpawnOptions options = Options();
    FILE* file = toFile ? std::tmpfile() : nullptr;
    if (file != nullptr) options.outputFd = fileno(file);
    Harness::Child splitlog = Harness::Spawn(strace,
                                             {"-f", "-qq", "-e", "trace=fstat,newfstatat,statx",
                                              "-o", trace, Harness::FindProgram("splitlog")},
                                             dir, options);
    ASSERT_TRUE(server.WaitForClient());
    EXPECT_EQ(server.Write(input), NO_ERROR);
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    std::string output = file != nullptr ? FileText(fileno(file)) : Harness::Output(splitlog);
    EXPECT_EQ(output, kOpening + kOpened + OnConsole(input) + kEndOfData + kFinished);
    if (file != nullptr) std::fclose(file);
    std::ifstream calls(trace);
    int looks = 0;
    for (std::string call; std::getline(calls, call);)
      if (std::regex_search(call, std::regex(R"((fstat|newfstatat|statx)\(1,)"))) ++looks;
    EXPECT_EQ(looks, 1);
  }
}

// Text after the last line end, when the server closes the pipe, is shown
// as a line of its own with CR LF added, however short it is.
TEST(Splitlog, ATailAtTheEndOfTheInputIsShownWholeWithCRLF) {
  const std::string tails[] = {"q", "ab", "xyz", std::string(126, 't')};
  for (const std::string& tail : tails) {
    SCOPED_TRACE("a tail of " + std::to_string(tail.size()));
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
    ASSERT_TRUE(server.WaitForClient());
    EXPECT_EQ(server.Write("2024-05-01 10:00:00 - last line\r\n" + tail), NO_ERROR);
    server.Close();
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    EXPECT_EQ(Harness::Output(splitlog),
              kOpening + kOpened +
                  OnConsole("2024-05-01 10:00:00 - last line\r\n" + tail + "\r\n") + kEndOfData +
                  kFinished);
  }
}

// The input pipe comes into being once the waiting line has been written
// `notices` times (after the 16th and the 32nd failed attempt). No notice
// may come sooner than the pauses before its attempt allow, which tells a
// notice every 16th attempt from one every 15th; a loaded machine can only
// make them later, and so it may leave room for one more before the pipe
// is there.
void AppearsAfterWaitingLines(int notices) {
  Harness::PipeDir dir;
  Clock::time_point start = Clock::now();
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  std::string waited = kOpening;
  for (int i = 1; i <= notices; ++i) {
    waited += kWaiting;
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, waited));
    Clock::duration seen = Clock::now() - start;
    EXPECT_GE(NoticesBy(seen), i) << "notice " << i << " came too soon, " << Milliseconds(seen)
                                  << " ms after the start";
  }
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  int shown = NoticesAt(splitlog.output, kOpening.size());
  EXPECT_GE(shown, notices);
  EXPECT_LE(shown, NoticesBy(Clock::now() - start)) << "more notices than the pauses allow";
  std::string all = kOpening;
  for (int i = 0; i < shown; ++i) all += kWaiting;
  EXPECT_EQ(Harness::Output(splitlog), all + kOpened + kEndOfData + kFinished);
}

// promise: pipes.wait
TEST(Splitlog, WaitsWithOneLinePer16Attempts) { AppearsAfterWaitingLines(1); }

TEST(Splitlog, WaitsWithASecondLineAfter32Attempts) { AppearsAfterWaitingLines(2); }

TEST(Splitlog, ABusyInputPipeCountsLikeAnAbsentOne) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::PipeClient other;
  ASSERT_EQ(other.Open("KorvelTransLog"), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());

  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, kOpening + kWaiting));
  other.Close();
  EXPECT_EQ(server.Disconnect(), NO_ERROR);
  ASSERT_TRUE(server.WaitForClient());
  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + kWaiting + kOpened + kEndOfData + kFinished);
}

TEST(Splitlog, CtrlCWhileWaitingReportsTheLastCode) {
  Harness::PipeDir dir;
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, kOpening));
  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + Harness::SystemText(ERROR_PATH_NOT_FOUND) +
                                           "Failed to open input pipe.\r\n" + kFinished);
}

// Ctrl+C and Ctrl+Break (Ctrl+\\) alike. The console shows the log line's
// own CR LF as CR CR LF, as it shows every LF.
TEST(Splitlog, CtrlCWhileReadingStopsTheProgram) {
  for (int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
    ASSERT_TRUE(server.WaitForClient());
    EXPECT_EQ(server.Write("2024-05-01 10:00:00 - first\r\n"), NO_ERROR);
    ASSERT_TRUE(Harness::WaitForOutput(splitlog, "first\r\r\n"));
    Harness::Break(splitlog, signal);
    EXPECT_EQ(Harness::WaitExit(splitlog), 0);
    EXPECT_EQ(Harness::Output(splitlog),
              kOpening + kOpened + "2024-05-01 10:00:00 - first\r\r\n" + kTerminated + kFinished);
  }
}

// The first read fails with the break and the reader reads again: that read
// must not sit on an idle pipe.
TEST(Splitlog, CtrlCBeforeAnyLineArrivesStopsTheProgram) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_TRUE(Harness::WaitForOutput(splitlog, kOpened));
  Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened + kTerminated + kFinished);
}

// A pipe of its own served by another: splitlog says which, removes the one
// it had made, and ends before it ever names, let alone opens, the input
// pipe.
TEST(Splitlog, AnOutputPipeServedByAnotherEndsItWithStatus1) {
  struct Case {
    std::string taken, other, message;
  };
  const Case cases[] = {
      {"KorvelSMTPLog", "korvelpoplog", "Failed to open SMTP output pipe\r\n"},
      {"KorvelPOPLog", "korvelsmtplog", "Failed to open POP output pipe\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    Harness::PipeDir dir;
    Harness::PipeServer server;
    ASSERT_EQ(server.Create(c.taken), NO_ERROR);
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
    EXPECT_EQ(Harness::WaitExit(splitlog), 1);
    EXPECT_EQ(Harness::Output(splitlog),
              Harness::SystemText(ERROR_PIPE_BUSY) + c.message + kFinished);
    for (const std::string& file : {c.other, c.other + ".LCK"})
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File(file))))
          << file << " left behind";
  }
}

TEST(Splitlog, ASecondSplitlogCannotServeTheSmtpPipe) {
  Harness::PipeDir dir;
  Harness::Child first = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(Harness::WaitForOutput(first, kOpening));
  Harness::Child second = Harness::Spawn("splitlog", {}, dir, Options());
  EXPECT_EQ(Harness::WaitExit(second), 1);
  // It ends before it ever names, let alone opens, the input pipe.
  EXPECT_EQ(Harness::Output(second), Harness::SystemText(ERROR_PIPE_BUSY) +
                                         "Failed to open SMTP output pipe\r\n" + kFinished);
  Harness::Break(first);
  EXPECT_EQ(Harness::WaitExit(first), 0);
}

TEST(Splitlog, EachReaderGetsOnlyItsOwnProtocolsLinesInOrder) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(server.WaitForClient());
  Harness::PipeClient smtp, pop;
  ASSERT_EQ(smtp.OpenWhenThere("KorvelSMTPLog"), NO_ERROR);
  ASSERT_EQ(pop.OpenWhenThere("KorvelPOPLog"), NO_ERROR);

  // A reader counts as connected once its writer has taken the connection;
  // lines before that are dropped. Probe until both have had one, then
  // read past a last probe that comes after all the others.
  ASSERT_TRUE(WaitUntil([&] {
    server.Write("2024-05-01 09:59:59 S probe\r\n2024-05-01 09:59:59 P probe\r\n");
    bool smtpIn = smtp.ReadUntil("probe\r\n", 0.02);
    bool popIn = pop.ReadUntil("probe\r\n", 0.02);
    return smtpIn && popIn;
  }));
  server.Write("2024-05-01 09:59:59 S last probe\r\n2024-05-01 09:59:59 P last probe\r\n");
  ASSERT_TRUE(smtp.ReadUntil("last probe\r\n"));
  ASSERT_TRUE(pop.ReadUntil("last probe\r\n"));
  smtp.data.clear();
  pop.data.clear();

  std::string input, smtpLines, popLines, unrouted;
  for (int i = 0; i < 20; ++i) {
    char text[3][80];
    std::snprintf(text[0], sizeof text[0], "2024-05-01 10:00:%02d S <%02d@mx.example.test>\r\n", i,
                  i);
    std::snprintf(text[1], sizeof text[1], "2024-05-01 10:00:%02d P USER user%02d\r\n", i, i);
    std::snprintf(text[2], sizeof text[2], "2024-05-01 10:00:%02d - tick %02d\r\n", i, i);
    input += std::string(text[0]) + text[1] + text[2];
    smtpLines += text[0];
    popLines += text[1];
    unrouted += text[2];
  }
  EXPECT_EQ(server.Write(input), NO_ERROR);
  ASSERT_TRUE(smtp.ReadUntil("<19@mx.example.test>\r\n"));
  ASSERT_TRUE(pop.ReadUntil("USER user19\r\n"));
  EXPECT_EQ(smtp.data, smtpLines);
  EXPECT_EQ(pop.data, popLines);

  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog),
            kOpening + kOpened + OnConsole(unrouted) + kEndOfData + kFinished);
}

// What a reader of the SMTP pipe receives of long lines: a line of 128
// characters, its CR LF included, whole; an over-long one as its first 126
// characters with CR LF, the rest of it dropped. Each line is one write, so
// splitlog holds its CR LF when it cuts it.
TEST(Splitlog, APipeReaderGetsLinesOf128WholeAndLongerOnesCutWithCRLF) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(server.WaitForClient());
  Harness::PipeClient smtp;
  // Lines before the writer has taken the reader are dropped: probe first.
  ASSERT_GT(SplitlogReaders::ConnectReader(server, smtp, "KorvelSMTPLog", 'S').arrived, 0);

  const std::string head = "2024-05-01 10:00:00 S ";
  const std::string line127 = head + std::string(103, 'a') + "\r\n";
  const std::string line128 = head + std::string(104, 'b') + "\r\n";
  const std::string line129 = head + std::string(105, 'c') + "\r\n";
  const std::string line300 = head + std::string(276, 'd') + "\r\n";
  const std::string after = head + "after\r\n";
  for (const std::string* line : {&line127, &line128, &line129, &line300, &after})
    EXPECT_EQ(server.Write(*line), NO_ERROR);
  ASSERT_TRUE(smtp.ReadUntil(after));
  EXPECT_EQ(smtp.data, line127 + line128 + line129.substr(0, 126) + "\r\n" +
                           line300.substr(0, 126) + "\r\n" + after);

  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened + kEndOfData + kFinished);
}

// Whether `pid` catches `signal` (its SigCgt mask in /proc); false too once
// it has ended.
bool Catches(pid_t pid, int signal) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  bool ended = false;
  unsigned long long caught = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("State:", 0) == 0) ended = line.find('Z') != std::string::npos;
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  return !ended && (caught >> (signal - 1) & 1) != 0;
}

// A status request sent the moment splitlog has begun (its break handlers,
// set first thing, are in place) is answered, in start after start: it never
// kills splitlog, whatever splitlog is doing then. ThreadSanitizer may lose
// the signal, so there it is sent again each second until the line comes.
TEST(Splitlog, AStatusRequestRightAfterTheStartIsAnswered) {
  const int kStarts = kThreadSanitizer ? 20 : 300;
  const std::string counts = "splitlog: SMTP 0 lines, 0 dropped; POP 0 lines, 0 dropped\n";
  Harness::PipeDir dir;
  int killed = 0;
  for (int start = 0; start < kStarts; ++start) {
    Harness::SpawnOptions options = Options();
    options.captureErrors = true;
    Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, options);
    Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
    while (!Catches(splitlog.pid, SIGINT) && Clock::now() < limit) std::this_thread::yield();
    Harness::Kill(splitlog, SIGUSR1);
    int polls = 0;
    bool answered = WaitUntil([&] {
      if (Harness::ErrorOutput(splitlog).find('\n') != std::string::npos) return true;
      if (Harness::WaitExit(splitlog, 0) != Harness::kTimedOut) return true;
      if (kThreadSanitizer && ++polls % 1000 == 0) Harness::Kill(splitlog, SIGUSR1);
      return false;
    });
    // Its break handler is in place once it opens its input.
    bool opening = answered && Harness::WaitForOutput(splitlog, kOpening);
    if (opening) Harness::Break(splitlog);
    int status = Harness::WaitExit(splitlog);
    if (status == Harness::Signalled(SIGUSR1)) {
      ++killed;
      continue;
    }
    EXPECT_TRUE(answered && opening) << "start " << start;
    EXPECT_EQ(status, 0) << "start " << start;
    std::string errors = Harness::ErrorOutput(splitlog);
    if (kThreadSanitizer && errors.size() > counts.size()) errors = errors.substr(0, counts.size());
    EXPECT_EQ(errors, counts) << "start " << start;
  }
  EXPECT_EQ(killed, 0) << "of " << kStarts << " starts";
  std::printf("%d of %d status requests right after the start killed splitlog\n", killed, kStarts);
}

// Whether `pid` is stopped (by a signal, not by a tracer).
bool Stopped(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("State:", 0) == 0) return line.find("T (stopped)") != std::string::npos;
  return false;
}

// A status request that comes while splitlog's shared libraries are still
// starting, before its main has begun, is answered once main has set up the
// counts. A preloaded library stops splitlog there, so the request lands in
// that moment every time rather than now and then.
TEST(Splitlog, AStatusRequestBeforeMainIsAnsweredOnceItRuns) {
  Harness::PipeDir dir;
  Harness::SpawnOptions options = Options();
  options.captureErrors = true;
  options.env.push_back("LD_PRELOAD=" STOP_BEFORE_MAIN);
  // The stopping library comes before AddressSanitizer's runtime, which
  // otherwise refuses to start.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                        ":verify_asan_link_order=0");
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, options);
  ASSERT_TRUE(WaitUntil([&] { return Stopped(splitlog.pid); }));
  EXPECT_TRUE(Catches(splitlog.pid, SIGUSR1));
  Harness::Kill(splitlog, SIGUSR1);
  Harness::Kill(splitlog, SIGCONT);
  // The answer comes before the first line on the console.
  if (Harness::WaitForOutput(splitlog, kOpening)) Harness::Break(splitlog);
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::ErrorOutput(splitlog),
            "splitlog: SMTP 0 lines, 0 dropped; POP 0 lines, 0 dropped\n");
}

}  // namespace

// A NUL in the log ends its line's text where it stands: the line gets its
// CR LF there, the rest of it up to its CR LF is dropped, and the next line
// comes as it is, on the pipe and on the console alike; also when the rest
// of the line comes in a later write.
TEST(Splitlog, ANulEndsItsLineAndTakesNoOtherWithIt) {
  Harness::PipeDir dir;
  Harness::PipeServer server;
  ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
  Harness::Child splitlog = Harness::Spawn("splitlog", {}, dir, Options());
  ASSERT_TRUE(server.WaitForClient());
  Harness::PipeClient smtp;
  // Lines before the writer has taken the reader are dropped: probe first.
  ASSERT_GT(SplitlogReaders::ConnectReader(server, smtp, "KorvelSMTPLog", 'S').arrived, 0);

  const std::string nul(1, '\0');
  EXPECT_EQ(server.Write("2024-05-01 10:00:00 S abc" + nul + "def\r\n" +
                         "2024-05-01 10:00:01 S next\r\n" + "2024-05-01 10:00:02 - ghi" + nul +
                         "jkl\r\n" + "2024-05-01 10:00:03 - after\r\n" +
                         "2024-05-01 10:00:04 S half" + nul + "wa"),
            NO_ERROR);
  ASSERT_TRUE(smtp.ReadUntil("S half\r\n"));
  EXPECT_EQ(server.Write("y\r\n2024-05-01 10:00:05 S last\r\n"), NO_ERROR);
  ASSERT_TRUE(smtp.ReadUntil("S last\r\n"));
  EXPECT_EQ(smtp.data,
            "2024-05-01 10:00:00 S abc\r\n"
            "2024-05-01 10:00:01 S next\r\n"
            "2024-05-01 10:00:04 S half\r\n"
            "2024-05-01 10:00:05 S last\r\n");

  server.Close();
  EXPECT_EQ(Harness::WaitExit(splitlog), 0);
  EXPECT_EQ(Harness::Output(splitlog), kOpening + kOpened +
                                           OnConsole("2024-05-01 10:00:02 - ghi\r\n"
                                                     "2024-05-01 10:00:03 - after\r\n") +
                                           kEndOfData + kFinished);
}
