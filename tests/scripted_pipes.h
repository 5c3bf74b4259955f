#pragma once
// A pipe layer that stands in for platform_pipes in the tests of the input reader,
// the input pipe's wait and the output channels:
// - DosRead gives the reads of a script, one entry per call, and then the
//   end of the data;
// - DosOpen gives the results of a script of its own, one per call, and
//   then 87;
// - once Serve has been called, the one server pipe has a reader that the
//   test drives: it takes what it is sent, or pauses, and can leave.
// Without Serve every server call fails with 87, as DosOpen does past its
// script.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result_codes.h"

namespace ScriptedPipes {

struct Read {
  bool fails;
  std::string bytes;  // what the read gives, at most what the caller asked for
};

inline Read Bytes(std::string bytes) { return Read{false, std::move(bytes)}; }
inline Read Failure() { return Read{true, {}}; }

// Replaces the script and sets the count of reads made to 0.
void Load(std::vector<Read> reads);
// DosRead calls made since Load.
int ReadsMade();

// Replaces the open script and sets the count of opens made to 0; `before`,
// when given, is called at the start of each DosOpen with its number, from
// 1 on.
void LoadOpens(std::vector<APIRET> results, std::function<void(int)> before = {});
int OpensMade();

// The served pipe. DosCreateNPipe makes it; DosConnectNPipe connects the
// reader at once, until it has left.
void Serve();
void StopServing();
// How the reader takes: with `atOnce`, a send that does not wait is taken
// whole, otherwise not at all; with `writesWait`, a write that waits waits
// until this is called again without it, and is then taken whole.
void SetReader(bool atOnce, bool writesWait);
// While held, a writer woken in PipeWaitWake does not wake until released.
void HoldWakes(bool held);
// The reader leaves: writes fail with 109 and the look says it has hung up.
void ReaderLeaves();
// Wait, for at most 20 seconds, until a write waits for the reader, or the
// writer sleeps in PipeWaitWake; false when none came.
bool WaitForWaitingWrite();
bool WaitForSleepingWriter();
// All that the reader took so far, in order.
std::string Taken();

}  // namespace ScriptedPipes
