// The programs' constants are the figures that the manual pages state and
// that the tests take from tests/rules.h: a change of a rule that misses
// either side fails here.
#include "tests/rules.h"

#include <gtest/gtest.h>

#include "platform/pipes.h"
#include "splitlog/input_reader.h"
#include "splitlog/output_channels.h"
#include "support/input_pipe.h"

TEST(Rules, TheProgramsConstantsAreTheManualsFigures) {
  struct Case {
    const char* what;
    std::uint32_t program, rules;
  };
  const Case cases[] = {
      {"the queue's slots", OutputChannels::kQueueSlots, Rules::kQueueSlots},
      {"the tag's first column, from 1", InputReader::kTagPosition + 1, Rules::kTagColumn},
      {"the length of a tagged line", InputReader::kTaggedLength, Rules::kTaggedLength},
      {"the most readers", OutputChannels::kMaxReaders, Rules::kMaxReaders},
      {"the pause between tries", kReaderRetryPauseMs, Rules::kRetryPauseMs},
      {"the tries per notice", InputPipe::kTriesPerNotice, Rules::kTriesPerNotice},
  };
  for (const Case& c : cases) EXPECT_EQ(c.program, c.rules) << c.what;
}
