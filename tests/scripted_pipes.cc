#include "tests/scripted_pipes.h"

#include <cstring>
#include <deque>

#include "platform/pipes.h"

namespace {

std::deque<ScriptedPipes::Read> script;
int readsMade = 0;

}  // namespace

namespace ScriptedPipes {

void Load(std::vector<Read> reads) {
  script.assign(reads.begin(), reads.end());
  readsMade = 0;
}

int ReadsMade() { return readsMade; }

}  // namespace ScriptedPipes

// A read larger than the room asked for gives what fits and keeps the rest
// for the next call, as a pipe would. A failed read leaves a count that must
// not be used.
APIRET DosRead(HFILE, void* buffer, std::uint32_t length, std::uint32_t* actual) {
  ++readsMade;
  if (script.empty()) {
    *actual = 0;
    return NO_ERROR;
  }
  ScriptedPipes::Read& next = script.front();
  if (next.fails) {
    *actual = 7;
    script.pop_front();
    return ERROR_BROKEN_PIPE;
  }
  std::uint32_t n =
      next.bytes.size() < length ? static_cast<std::uint32_t>(next.bytes.size()) : length;
  std::memcpy(buffer, next.bytes.data(), n);
  *actual = n;
  next.bytes.erase(0, n);
  if (next.bytes.empty()) script.pop_front();
  return NO_ERROR;
}

APIRET DosOpen(const char*, HFILE*, std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t, void*) {
  return ERROR_INVALID_PARAMETER;
}
APIRET DosClose(HFILE) { return ERROR_INVALID_PARAMETER; }
APIRET DosCreateNPipe(const char*, HPIPE*, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint32_t) {
  return ERROR_INVALID_PARAMETER;
}
APIRET DosConnectNPipe(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET DosWrite(HFILE, const void*, std::uint32_t, std::uint32_t*) {
  return ERROR_INVALID_PARAMETER;
}
APIRET DosWriteNoWait(HFILE, const PipeBuffer*, std::uint32_t, std::uint32_t*) {
  return ERROR_INVALID_PARAMETER;
}
APIRET DosDisConnectNPipe(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET DosPeekNPipe(HPIPE, std::uint32_t*) { return ERROR_INVALID_PARAMETER; }
APIRET WaitPipeWake(HPIPE) { return ERROR_INVALID_PARAMETER; }
APIRET WakePipe(HPIPE) { return NO_ERROR; }
