/*
 * Answers the pipe calls from memory: two scripts serve DosRead and DosOpen, and shared state
 * under one mutex serves the pipe's server side. The test changes that state and signals the
 * condition variable; the writer's calls wait on it and append what they send to one string.
 * Counts of writers inside a wait tell the test when one has stopped. The scripts take no lock, so
 * load them before the calls that use them, and call Serve before the server calls.
 */
#include "tests/scripted_pipes.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/pipes.h"
#include "platform/pipes_own.h"

namespace {

std::deque<ScriptedPipes::Read> script;
int readsMade = 0;

std::deque<APIRET> openScript;
std::function<void(int)> beforeOpen;
int opensMade = 0;

// The served pipe, shared by the writer task and the test.
std::mutex served;
std::condition_variable changed;
bool serving = false;
bool readerGone = false;
bool takesAtOnce = true;
bool writesWait = false;
bool wakesHeld = false;
int wakes = 0;  // wakes not yet taken by the writer
int waitingWrites = 0;
int sleepers = 0;  // writers in PipeWaitWake
std::string taken;
constexpr HPIPE kServedPipe = 1;

// Takes the count by reference because it is read again, under the lock, after each signal; a copy
// would keep its first value.
bool WaitFor(const int& count) {
  std::unique_lock<std::mutex> lock(served);
  return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count > 0; });
}

}  // namespace

namespace ScriptedPipes {

void Load(std::vector<Read> reads) {
  script.assign(reads.begin(), reads.end());
  readsMade = 0;
}

int ReadsMade() { return readsMade; }

void LoadOpens(std::vector<APIRET> results, std::function<void(int)> before) {
  openScript.assign(results.begin(), results.end());
  beforeOpen = std::move(before);
  opensMade = 0;
}

int OpensMade() { return opensMade; }

// The counts of waiting writers are not reset: each writer takes itself off as it leaves its wait,
// so clearing them with one still inside would send them below zero.
void Serve() {
  std::lock_guard<std::mutex> lock(served);
  serving = true;
  readerGone = false;
  takesAtOnce = true;
  writesWait = false;
  wakesHeld = false;
  wakes = 0;
  taken.clear();
}

void StopServing() {
  std::lock_guard<std::mutex> lock(served);
  serving = false;
}

void SetReader(bool atOnce, bool wait) {
  std::lock_guard<std::mutex> lock(served);
  takesAtOnce = atOnce;
  writesWait = wait;
  changed.notify_all();
}

void HoldWakes(bool held) {
  std::lock_guard<std::mutex> lock(served);
  wakesHeld = held;
  changed.notify_all();
}

void ReaderLeaves() {
  std::lock_guard<std::mutex> lock(served);
  // This flag alone ends both kinds of wait, and it stays set until the next Serve, so later
  // connects and writes fail too.
  readerGone = true;
  writesWait = false;
  wakesHeld = false;
  changed.notify_all();
}

bool WaitForWaitingWrite() { return WaitFor(waitingWrites); }
bool WaitForSleepingWriter() { return WaitFor(sleepers); }

std::string Taken() {
  std::lock_guard<std::mutex> lock(served);
  return taken;
}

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
  // An entry of 10 bytes read with room for 4 gives 4, 4 and 2, and leaves the script with the
  // last of them. An entry with no bytes gives a count of 0, just like the end of the data.
  std::uint32_t n =
      next.bytes.size() < length ? static_cast<std::uint32_t>(next.bytes.size()) : length;
  std::memcpy(buffer, next.bytes.data(), n);
  *actual = n;
  next.bytes.erase(0, n);
  if (next.bytes.empty()) script.pop_front();
  return NO_ERROR;
}

APIRET DosOpen(const char*, HFILE* file, std::uint32_t*, std::uint32_t, std::uint32_t,
               std::uint32_t, std::uint32_t, void*) {
  ++opensMade;
  // Runs before the result is taken from the script, so what it changes is in place when the open
  // answers.
  if (beforeOpen) beforeOpen(opensMade);
  if (openScript.empty()) return ERROR_INVALID_PARAMETER;
  APIRET result = openScript.front();
  openScript.pop_front();
  if (result == NO_ERROR) *file = 1;
  return result;
}

APIRET DosClose(HFILE) { return serving ? NO_ERROR : ERROR_INVALID_PARAMETER; }

APIRET DosCreateNPipe(const char*, HPIPE* pipe, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint32_t) {
  std::lock_guard<std::mutex> lock(served);
  if (!serving) return ERROR_INVALID_PARAMETER;
  *pipe = kServedPipe;
  return NO_ERROR;
}

APIRET DosConnectNPipe(HPIPE) {
  std::lock_guard<std::mutex> lock(served);
  if (!serving) return ERROR_INVALID_PARAMETER;
  return readerGone ? ERROR_BROKEN_PIPE : NO_ERROR;
}

APIRET DosDisConnectNPipe(HPIPE) {
  std::lock_guard<std::mutex> lock(served);
  return serving ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

APIRET DosWrite(HFILE, const void* buffer, std::uint32_t length, std::uint32_t* actual) {
  std::unique_lock<std::mutex> lock(served);
  *actual = 0;
  if (!serving) return ERROR_INVALID_PARAMETER;
  // A write that need not wait keeps the lock until it has taken itself off again, so the test
  // sees this count above zero only for a write that had to wait.
  ++waitingWrites;
  changed.notify_all();
  changed.wait(lock, [] { return !writesWait || readerGone; });
  --waitingWrites;
  if (readerGone) return ERROR_BROKEN_PIPE;
  taken.append(static_cast<const char*>(buffer), length);
  *actual = length;
  return NO_ERROR;
}

APIRET PipeWriteNoWait(HFILE, const PipeBuffer* buffers, std::uint32_t count,
                       std::uint32_t* actual) {
  std::lock_guard<std::mutex> lock(served);
  *actual = 0;
  if (!serving) return ERROR_INVALID_PARAMETER;
  if (readerGone) return ERROR_BROKEN_PIPE;
  // Success with a count of 0 tells a pausing reader from one that has left. A DosWrite still
  // waiting is not looked at, so bytes taken here land ahead of its own.
  if (!takesAtOnce) return NO_ERROR;
  for (std::uint32_t i = 0; i < count; ++i) {
    taken.append(static_cast<const char*>(buffers[i].bytes), buffers[i].length);
    *actual += buffers[i].length;
  }
  return NO_ERROR;
}

APIRET PipeWaitWake(HPIPE) {
  std::unique_lock<std::mutex> lock(served);
  if (!serving) return ERROR_INVALID_PARAMETER;
  ++sleepers;
  changed.notify_all();
  changed.wait(lock, [] { return (wakes > 0 && !wakesHeld) || readerGone; });
  --sleepers;
  if (readerGone) return ERROR_BROKEN_PIPE;
  // Takes all wakes so far as one: three calls of PipeWake before the writer runs end one wait,
  // not three.
  wakes = 0;
  return NO_ERROR;
}

// The scripted reader is root's, with no process of its own.
APIRET PipeQueryClient(HPIPE, PipeClientIds* ids) {
  *ids = PipeClientIds{0, 0};
  return NO_ERROR;
}

APIRET PipeWake(HPIPE) {
  std::lock_guard<std::mutex> lock(served);
  ++wakes;
  changed.notify_all();
  return NO_ERROR;
}

// The scripted reader asks for nothing: its request's time runs out at once.
APIRET PipeReadRequest(HPIPE, void*, std::uint32_t, std::uint32_t, std::uint32_t* actual) {
  *actual = 0;
  return ERROR_TIMEOUT;
}
