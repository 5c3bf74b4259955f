#include "splitlog/service_status.h"

#include <cstddef>
#include <cstdint>

#include "platform/fixed_text.h"
#include "platform/notify.h"
#include "support/locks.h"

namespace ServiceStatus {

namespace {

constexpr std::size_t kPipeCount = OutputChannels::kOutputPipes;

enum Phase { kStarting, kWaiting, kReading, kEnding };
constexpr const char* kPhaseTexts[] = {"Starting", "Waiting for the transaction log",
                                       "Reading the transaction log", "Ending"};

// Under the lock, so that two writers' changes reach the pending state in
// the order they were made; each is sent after the lock, and the send takes
// the latest state, so no older state follows a newer one. Without
// Initialize (a pipe of a test program) nothing is counted or sent.
bool initialized = false;
Lock lock;
Phase phase = kStarting;
// The instances of each pipe with a reader now, in no order.
const OutputChannels::OutputChannel* present[kPipeCount][OutputChannels::kMaxReaders] = {};
std::uint32_t readers[kPipeCount] = {};

// Room for both pipes' readers at their most, each with its longest name.
using Text = FixedText<Notify::kStateSize + 1>;

// " (alice 4410, bob 4420)": who reads `pipe`, in the order of their places.
void PutReaders(Text& message, std::size_t pipe) {
  bool any = false;
  for (std::uint32_t place = 1; place <= OutputChannels::kMaxReaders; ++place) {
    for (std::uint32_t i = 0; i < readers[pipe]; ++i) {
      OutputChannels::ReaderNameText reader;
      if (present[pipe][i]->place.load() != place || !ReadName(present[pipe][i]->reader, reader))
        continue;
      message.Put(any ? ", " : " (");
      any = true;
      message.Put(reader.name);
      message.Put(" ");
      message.Put(reader.pid);
    }
  }
  if (any) message.Put(")");
}

// Posts `first` (a line of its own, or "") and the status; called under the
// lock.
void PostStatus(const char* first) {
  Text message;
  message.Put(first);
  message.Put("STATUS=");
  message.Put(kPhaseTexts[phase]);
  message.Put("; readers: ");
  for (std::size_t pipe = 0; pipe < kPipeCount; ++pipe) {
    if (pipe > 0) message.Put(", ");
    message.Put(OutputChannels::outputPipes[pipe].label);
    message.Put(" ");
    message.Put(readers[pipe]);
    PutReaders(message, pipe);
  }
  Notify::Post(message.text);
}

void Enter(Phase next, const char* first) {
  if (!initialized) return;
  Locks::Obtain(lock);
  phase = next;
  PostStatus(first);
  Locks::Release(lock);
  Notify::Flush();
}

void CountReader(const OutputChannels::OutputChannel* instance, bool came) {
  if (!initialized) return;
  Locks::Obtain(lock);
  for (std::size_t pipe = 0; pipe < kPipeCount; ++pipe) {
    if (instance == nullptr || instance->outputPipe != &OutputChannels::outputPipes[pipe]) continue;
    std::uint32_t& count = readers[pipe];
    std::uint32_t at = 0;
    while (at < count && present[pipe][at] != instance) ++at;
    if (came && at == count && count < OutputChannels::kMaxReaders) {
      present[pipe][count++] = instance;
    } else if (!came && at < count) {
      present[pipe][at] = present[pipe][--count];
    }
    PostStatus("");
  }
  Locks::Release(lock);
  Notify::Flush();
}

}  // namespace

void Initialize() {
  Notify::Initialize();
  Locks::Create(lock);
  initialized = true;
}

void Ready() { Enter(kWaiting, "READY=1\n"); }
void InputOpened() { Enter(kReading, ""); }
void InputClosed() { Enter(kWaiting, ""); }
void ReaderCame(const OutputChannels::OutputChannel* instance) { CountReader(instance, true); }
void ReaderLeft(const OutputChannels::OutputChannel* instance) { CountReader(instance, false); }
void Stopping() { Enter(kEnding, "STOPPING=1\n"); }

}  // namespace ServiceStatus
