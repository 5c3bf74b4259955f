// splitlog's reader routes each line by its 21st and 22nd characters: to the
// SMTP channel, the POP channel, or standard output. The input is a scripted
// pipe; the channels are real ones with a reader counted as connected, so
// that routed lines stay in their slots for the test to see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/console_testing.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channels.h"
#include "support/count_sem.h"
#include "support/locks.h"
#include "support/termination.h"
#include "tests/console_text.h"
#include "tests/scripted_pipes.h"

namespace {

struct ConnectedChannel {
  ConnectedChannel() {
    pipe.readers = 1;
    channel.outputPipe = &pipe;
    Locks::Create(channel.lock);
    channel.slots = slots;
    channel.slotCount = OutputChannels::kQueueSlots;
    channel.connected = true;
  }
  ~ConnectedChannel() {
    for (OutputChannels::QueueSlot& slot : slots) delete[] slot.text;
    Locks::Destroy(channel.lock);
  }
  // The queued lines, oldest first.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (std::uint32_t i = 0; i < channel.putIndex; ++i) lines.push_back(channel.slots[i].text);
    return lines;
  }
  OutputChannels::QueueSlot slots[OutputChannels::kQueueSlots] = {};
  OutputChannels::OutputPipe pipe{};
  OutputChannels::OutputChannel& channel = pipe.channels[0];
};

// Standard output of `run`, as the console writes it.
template <typename Run>
std::string CaptureOutput(Run run) {
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  ConsoleTesting::StreamsReplaced();
  run();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ConsoleTesting::StreamsReplaced();
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

class LineRouting : public testing::Test {
 protected:
  void SetUp() override { CountSem::Initialize(); }
};

// promise: splitlog.tag-routing
TEST_F(LineRouting, SendsEachLineToOnePlaceByItsTag) {
  enum Place { kSmtp, kPop, kConsole };
  struct Case {
    const char* line;
    Place place;
  };
  // Positions 1 to 20 are the time stamp; the tag is at 21 and 22.
  const Case cases[] = {
      {"2024-05-01 10:00:01 S 250 2.0.0 OK queued\r\n", kSmtp},
      {"2024-05-01 10:00:02 P +OK 3 messages\r\n", kPop},
      {"2024-05-01 10:00:03 S\t250 tab after the tag\r\n", kConsole},
      {"2024-05-01 10:00:04 SX letter after the tag\r\n", kConsole},
      {"2024-05-01 10:00:05 s lower-case s\r\n", kConsole},
      {"2024-05-01 10:00:06 p lower-case p\r\n", kConsole},
      {"2024-05-01 10:00:07 X other tag\r\n", kConsole},
      {"2024-05-01 10:00:08 S\r\n", kConsole},
      {"2024-05-01 10:00:09 P\r\n", kConsole},
      // Shorter than 22, right after a tagged line: what that line left at
      // 21 and 22 is no tag.
      {"2024-05-01 10:00:10 S QUIT\r\n", kSmtp},
      {"short line\r\n", kConsole},
      {"2024-05-01 10:00:11 P USER one\r\n", kPop},
      {"\r\n", kConsole},
  };
  std::string stream;
  std::vector<std::string> smtp, pop;
  std::string console;
  for (const Case& c : cases) {
    stream += c.line;
    if (c.place == kSmtp) smtp.push_back(c.line);
    if (c.place == kPop) pop.push_back(c.line);
    if (c.place == kConsole) console += c.line;
  }

  ConnectedChannel smtpChannel, popChannel;
  ScriptedPipes::Load({ScriptedPipes::Bytes(stream)});
  std::string output =
      CaptureOutput([&] { InputReader::ReadInput(1, &smtpChannel.pipe, &popChannel.pipe); });

  EXPECT_EQ(smtpChannel.Lines(), smtp);
  EXPECT_EQ(popChannel.Lines(), pop);
  EXPECT_EQ(output, ConsoleText::OnConsole(console));
}

// Whatever the reader cuts, the line it passes on ends in CR LF and holds at
// most 128 characters, and a queued copy keeps all of them.
TEST_F(LineRouting, EveryLinePassedOnEndsInCRLFAndKeeps128CharactersAtMost) {
  const std::string smtpHead = "2024-05-01 10:00:01 S ";
  const std::string plainHead = "2024-05-01 10:00:01 - ";
  const std::string line128 = smtpHead + std::string(104, 'w') + "\r\n";
  const std::string overLong = smtpHead + std::string(200, 'x') + "\r\n";
  const std::string plainOverLong = plainHead + std::string(200, 'y') + "\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> smtp;
    std::string console;
  };
  const Case cases[] = {
      {"a tagged line of exactly 128 characters is queued whole", line128, {line128}, ""},
      {"an over-long tagged line is queued as its first 126 with CR LF",
       overLong,
       {overLong.substr(0, 126) + "\r\n"},
       ""},
      {"an over-long untagged line is shown as its first 126 with CR LF",
       plainOverLong,
       {},
       plainOverLong.substr(0, 126) + "\r\n"},
      {"a tagged tail at the end of the input is queued whole with CR LF",
       smtpHead + "QUIT",
       {smtpHead + "QUIT\r\n"},
       ""},
      {"an untagged tail of 3 at the end of the input is shown with CR LF", "xyz", {}, "xyz\r\n"},
  };
  for (const Case& c : cases) {
    ConnectedChannel smtpChannel, popChannel;
    ScriptedPipes::Load({ScriptedPipes::Bytes(c.input)});
    std::string output =
        CaptureOutput([&] { InputReader::ReadInput(1, &smtpChannel.pipe, &popChannel.pipe); });
    EXPECT_EQ(smtpChannel.Lines(), c.smtp) << c.name;
    EXPECT_EQ(output, ConsoleText::OnConsole(c.console)) << c.name;
  }
}

// After a break the reader routes what the server had already sent, and the
// read that would wait, which fails after a break, ends it: the lines handed
// over before a restart are not lost with the socket.
TEST_F(LineRouting, ABreakRoutesWhatWasSentAndEndsAtTheReadThatWouldWait) {
  ConnectedChannel smtpChannel, popChannel;
  ScriptedPipes::Load({ScriptedPipes::Bytes("first\r\nsecond\r\n"), ScriptedPipes::Failure(),
                       ScriptedPipes::Bytes("never read\r\n")});
  terminationRequested = true;
  std::string output =
      CaptureOutput([&] { InputReader::ReadInput(1, &smtpChannel.pipe, &popChannel.pipe); });
  terminationRequested = false;
  EXPECT_EQ(output, "first\r\r\nsecond\r\r\n");
  EXPECT_EQ(ScriptedPipes::ReadsMade(), 2);
}

}  // namespace
