#pragma once
#include <cstdint>

// The figures of the programs' rules, as the manual pages state them, for
// the tests to take: a test that restates one takes it from here, so that a
// change of a rule is one change of this file and of its manual page.
// rules_test.cc checks that the programs' own constants are these.
namespace Rules {

// splitlog(1): a reader a whole queue behind loses lines; the queue is 32
// lines unless --queue says otherwise.
constexpr std::uint32_t kQueueSlots = 32;
// splitlog(1): the tag of a line is its 21st and 22nd characters, "S " for
// SMTP and "P " for POP; kTagColumn counts from 1, as the manual does.
constexpr std::uint32_t kTagColumn = 21;
// The characters a line needs to carry a tag.
constexpr std::uint32_t kTaggedLength = kTagColumn + 1;
// splitlog(1): --readers takes 1 to 16.
constexpr std::uint32_t kMaxReaders = 16;
// korvel-pipes(7): a reader tries again every 200 ms while its pipe is not
// there yet, and says so after every 16th failed try.
constexpr std::uint32_t kRetryPauseMs = 200;
constexpr std::uint32_t kTriesPerNotice = 16;

}  // namespace Rules
