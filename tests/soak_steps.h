#pragma once
// The steps of the soak that are more than a loop: feeding splitlog through
// feedlog, watching its console, measuring it, holding a reader that does not
// read, and handing a quiet pipe from a reader that leaves to one that comes.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "tests/soak_model.h"

namespace Soak {

struct Sample {
  long rssKb = -1;
  long peakKb = -1;
  long fds = -1;
};
// splitlog's memory and open files now.
Sample Measure(pid_t pid);

// Writes all of `bytes` to feedlog's input; false when it takes nothing for
// the whole limit, for then splitlog has stopped taking its input.
bool Feed(int fd, const std::string& bytes);

std::string ReadFile(const std::string& path);
// Waits, with the harness's limit, until the file holds `text`.
bool WaitForFileText(const std::string& path, const std::string& text);

// The console file as splitlog writes it, read on from where it was left.
struct ConsoleWatcher {
  std::string path;
  std::string bytes;
  // Reads on until `text` has come, with the harness's limit.
  bool WaitFor(const std::string& text);
};

// What a reader of the SMTP pipe that stops reading is kept, exactly. Lines
// of one length go one at a time: k of them until the kernel holds them all
// (k measured beforehand, each seen to arrive there), one more, which the
// writer takes into a write that blocks, and then 48, each seen through
// splitlog's reader by a console line fed after it. Once the reader reads
// again it must get the k, the one, and exactly 32 of the 48: the first 32;
// or, when the writer took its line from the queue only after the 32nd had
// come, the first 31 and the one that came first after that. A round in which
// the writer took its line only after all 48 had come gets the first 31 alone,
// which cannot tell 32 slots from 31, and is run again.
struct HeldFigures {
  std::size_t kernelLines = 0;
  int rounds = 0;
  bool late = false;  // the writer took its line after the 32nd had come
  bool exact = false;
};

// With a reader of its own on the SMTP pipe that stops reading, counts what
// the pipe keeps for it; fails the test when that is not what the rules give.
void HoldAReader(Log& log, int feed, ConsoleWatcher& console, HeldFigures& figures);

// A reader leaves a pipe in a quiet spell, when no line comes for it, and a
// new one tries to open it at once: the writer must learn by itself that its
// reader has gone and let the new one in, which must then get every line fed
// after its writer took it on, whole and in order. Rounds on both pipes.
struct HandoverFigures {
  int rounds = 0;
  long slowestMs = 0;  // from a reader's leaving to the next one's open
};

void HandOverQuietPipes(Log& log, int feed, HandoverFigures& figures);

}  // namespace Soak
