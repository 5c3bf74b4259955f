#pragma once
#include "splitlog/output_channels.h"

// What splitlog tells a service manager (platform/notify.h): READY=1 once
// both output pipes listen, then a STATUS line whenever what it does or the
// readers of its pipes change, for example
//   Reading the transaction log; readers: SMTP 1, POP 0
// and STOPPING=1 as it begins to end. Nothing on a timer; nothing at all
// without a manager.
namespace ServiceStatus {

enum Pipe { kSmtp, kPop };

// Called once on the main thread, before any writer task starts.
void Initialize();
// The readers of `pipe` are those of `channel` from now on.
void Watch(Pipe pipe, const OutputChannels::OutputChannel* channel);
// Both output pipes listen; splitlog now waits for the transaction log.
void Ready();
void InputOpened();
// A reader of a watched channel came or went; any other channel is passed
// over. Called by the writer tasks.
void ReaderCame(const OutputChannels::OutputChannel* channel);
void ReaderLeft(const OutputChannels::OutputChannel* channel);
void Stopping();

}  // namespace ServiceStatus
