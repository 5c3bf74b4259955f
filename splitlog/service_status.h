#pragma once
#include "splitlog/output_channels.h"

// What splitlog tells a service manager (platform/notify.h), and only then:
// - READY=1 once both output pipes listen;
// - STATUS whenever its work or its readers change, as in
//   "Reading the transaction log; readers: SMTP 2 (alice 4410, bob 4420),
//   POP 0", each reader by its user and process id, in the order of their
//   places;
// - STOPPING=1 as it begins to end.
// None of them waits for the manager, and none sends while holding the lock
// of its counts, which the writers of lines and the stop take.
namespace ServiceStatus {

// The pipes are those of OutputChannels::outputPipes, in their order.
//
// Called once on the main thread, before any writer task starts.
void Initialize();
// Both output pipes listen; splitlog now waits for the transaction log.
void Ready();
void InputOpened();
// Following: the transaction log ended and splitlog waits for it again.
void InputClosed();
// By the writer tasks: a reader came to `instance` or left it; an instance
// of a pipe not in outputPipes is passed over.
void ReaderCame(const OutputChannels::OutputChannel* instance);
void ReaderLeft(const OutputChannels::OutputChannel* instance);
void Stopping();

}  // namespace ServiceStatus
