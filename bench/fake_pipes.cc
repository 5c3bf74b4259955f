/*
 * Replaces the pipe calls with functions that move no data through the system, so that a benchmark
 * times the calling code. SetInput places a buffer that DosRead hands out from a shared position,
 * and writes just report their whole length as taken. Waiting is real, though: PipeWaitWake sleeps
 * on an event semaphore that DosCreateNPipe must have made and PipeWake posts.
 */
#include "bench/fake_pipes.h"

#include <cstring>

#include "platform/pipes.h"
#include "platform/pipes_own.h"
#include "platform/semaphores.h"

namespace FakePipes {

namespace {
const char* input = nullptr;
std::size_t inputSize = 0;
std::size_t inputAt = 0;
std::size_t inputChunk = 0;

// The writer's wake: the one pipe's, made at its creation.
HEV wake = 0;
}  // namespace

void SetInput(const char* data, std::size_t size, std::size_t chunk) {
  // The pointer is kept, not the bytes, so the caller's buffer must outlive the reads. Setting it
  // again rewinds to the start.
  input = data;
  inputSize = size;
  inputAt = 0;
  inputChunk = chunk;
}

}  // namespace FakePipes

using namespace FakePipes;

APIRET DosRead(HFILE, void* buffer, std::uint32_t length, std::uint32_t* actual) {
  std::size_t left = inputSize - inputAt;
  std::size_t n = left < length ? left : length;
  if (inputChunk > 0 && n > inputChunk) n = inputChunk;
  // With "ab\ncd\n" and room enough, a chunk of 0 gives reads of 3, 3 and then 0 bytes, the end of
  // data. A line longer than `length` comes in parts.
  if (inputChunk == 0) {
    const void* lf = std::memchr(input + inputAt, '\n', n);
    if (lf != nullptr) n = static_cast<const char*>(lf) - (input + inputAt) + 1;
  }
  std::memcpy(buffer, input + inputAt, n);
  inputAt += n;
  *actual = static_cast<std::uint32_t>(n);
  return NO_ERROR;
}

APIRET DosWrite(HFILE, const void*, std::uint32_t length, std::uint32_t* actual) {
  *actual = length;
  return NO_ERROR;
}

APIRET PipeWriteNoWait(HFILE, const PipeBuffer* buffers, std::uint32_t count,
                       std::uint32_t* actual) {
  *actual = 0;
  for (std::uint32_t i = 0; i < count; ++i) *actual += buffers[i].length;
  return NO_ERROR;
}

APIRET DosOpen(const char*, HFILE* file, std::uint32_t*, std::uint32_t, std::uint32_t,
               std::uint32_t, std::uint32_t, void*) {
  *file = 1;
  return NO_ERROR;
}
APIRET DosClose(HFILE) { return NO_ERROR; }
APIRET DosCreateNPipe(const char*, HPIPE* pipe, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint32_t) {
  *pipe = 1;
  if (wake == 0) DosCreateEventSem(nullptr, &wake, 0, false);
  return NO_ERROR;
}
APIRET DosConnectNPipe(HPIPE) { return NO_ERROR; }
APIRET DosDisConnectNPipe(HPIPE) { return NO_ERROR; }
// The fake reader never hangs up: the writer sleeps until it is woken.
APIRET PipeWaitWake(HPIPE) {
  DosWaitEventSem(wake, SEM_INDEFINITE_WAIT);
  // The event stays posted until reset, so without this the next wait would return at once.
  // Several posts before the reset make one wake.
  DosResetEventSem(wake, nullptr);
  return NO_ERROR;
}
APIRET PipeWake(HPIPE) { return DosPostEventSem(wake); }
// The fake reader asks for nothing, and its time runs out at once.
APIRET PipeReadRequest(HPIPE, void*, std::uint32_t, std::uint32_t, std::uint32_t* actual) {
  *actual = 0;
  return ERROR_TIMEOUT;
}
APIRET PipeQueryClient(HPIPE, PipeClientIds* ids) {
  *ids = PipeClientIds{0, 0};
  return NO_ERROR;
}
