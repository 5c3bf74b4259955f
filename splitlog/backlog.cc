/*
 * Keeps the latest lines in a fixed ring and works out which of them a request calls for. Keep
 * numbers and stores the lines, and Copy reads them back under the same lock. ReadRequest parses
 * the request's text, and FirstAsked turns the result into a line number that can serve as Copy's
 * start. RunId ties line numbers to one run, so that an AFTER from another run is not applied.
 */
#include "splitlog/backlog.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/threads.h"
#include "splitlog/input_reader.h"
#include "support/word_ops.h"

namespace Backlog {

// Keep takes `length` as given, so an entry must hold the longest line the reader can hand on.
static_assert(kLineSize == InputReader::kLineSize);

Ring* OpenRing(std::uint32_t lines) {
  Ring* ring = new (std::nothrow) Ring{};
  WordOps::Check(ring != nullptr, "backlog allocation failed");
  ring->entries = new (std::nothrow) Entry[lines];
  WordOps::Check(ring->entries != nullptr, "backlog allocation failed");
  ring->size = lines;
  ring->count = 0;
  Locks::Create(ring->lock);
  return ring;
}

void CloseRing(Ring*& ring) {
  // Closing nulls the caller's pointer, so a second close does nothing. No thread may still be
  // using the ring.
  if (ring == nullptr) return;
  Locks::Destroy(ring->lock);
  delete[] ring->entries;
  delete ring;
  ring = nullptr;
}

std::uint64_t Keep(Ring* ring, const char* line, std::uint32_t length) {
  Locks::Obtain(ring->lock);
  std::uint64_t seq = ring->count.load(std::memory_order_relaxed) + 1;
  Entry& entry = ring->entries[(seq - 1) % ring->size];
  entry.length = length;
  // No NUL is stored: `length` alone tells where the text ends, here and in what Copy gives out.
  std::memcpy(entry.text, line, length);
  // Count reads without the lock, so the number is published only after the entry is filled.
  ring->count.store(seq, std::memory_order_release);
  Locks::Release(ring->lock);
  return seq;
}

std::uint64_t Count(const Ring* ring) { return ring->count.load(std::memory_order_acquire); }

std::uint32_t Copy(Ring* ring, std::uint64_t& from, std::uint64_t to, Entry* out,
                   std::uint32_t most) {
  Locks::Obtain(ring->lock);
  std::uint64_t count = ring->count.load(std::memory_order_relaxed);
  // With 100 entries and 250 lines kept, the oldest is 151. It is never below 1, which keeps `seq
  // - 1` from wrapping when `from` is 0.
  std::uint64_t oldest = count > ring->size ? count - ring->size + 1 : 1;
  if (from < oldest) from = oldest;
  if (to > count) to = count;
  std::uint32_t copied = 0;
  for (std::uint64_t seq = from; seq <= to && copied < most; ++seq, ++copied) {
    const Entry& entry = ring->entries[(seq - 1) % ring->size];
    out[copied].length = entry.length;
    std::memcpy(out[copied].text, entry.text, entry.length);
  }
  Locks::Release(ring->lock);
  return copied;
}

namespace {

// Set once, by the first call, which OpenOutputPipe makes before any
// writer starts.
char runId[kRunIdSize];

// Decimal digits alone, at most `most` of them: the number and the
// characters read, 0 when there were none.
std::uint32_t ReadDecimal(const char* text, std::uint32_t length, std::uint32_t most,
                          std::uint64_t& number) {
  std::uint32_t read = 0;
  number = 0;
  while (read < length && read < most && text[read] >= '0' && text[read] <= '9')
    number = number * 10 + static_cast<std::uint64_t>(text[read++] - '0');
  return read;
}

bool Starts(const char* text, std::uint32_t length, const char* word) {
  std::size_t size = std::strlen(word);
  return length >= size && std::memcmp(text, word, size) == 0;
}

}  // namespace

// Two runs with the same id would have to start in the same nanosecond of a
// second with the same pid, or with pids whose difference the clock's higher
// bits make up exactly.
const char* RunId() {
  if (runId[0] == '\0') {
    std::uint64_t nanoseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    TIB* thread = nullptr;
    PIB* process = nullptr;
    DosGetInfoBlocks(&thread, &process);
    std::uint64_t pid = process != nullptr ? process->pib_ulpid : 0;
    std::snprintf(runId, sizeof runId, "%llx",
                  static_cast<unsigned long long>(nanoseconds ^ (pid << 32)));
  }
  return runId;
}

bool ReadRequest(const char* text, std::uint32_t length, Request& request) {
  request = Request{};
  if (length == 0 || length > kRequestSize || text[length - 1] != '\n') return false;
  --length;
  if (length > 0 && text[length - 1] == '\r') --length;
  if (!Starts(text, length, "BACKLOG ")) return false;
  std::uint32_t at = 8;
  if (Starts(text + at, length - at, "ALL")) {
    request.all = true;
    at += 3;
  } else {
    std::uint64_t lines = 0;
    // Four digits suffice for kMaxLines; a fifth is left over and fails the match for " AFTER ".
    std::uint32_t digits = ReadDecimal(text + at, length - at, 4, lines);
    if (digits == 0 || lines > kMaxLines) return false;
    request.lines = static_cast<std::uint32_t>(lines);
    at += digits;
  }
  if (at == length) return true;
  if (!Starts(text + at, length - at, " AFTER ")) return false;
  at += 7;
  std::uint32_t idLength = 0;
  // Stopping at 16 digits leaves room for the NUL; a 17th is then found where the colon must be,
  // and the request is refused.
  while (at + idLength < length && idLength < kRunIdSize - 1 &&
         ((text[at + idLength] >= '0' && text[at + idLength] <= '9') ||
          (text[at + idLength] >= 'a' && text[at + idLength] <= 'f')))
    ++idLength;
  if (idLength == 0 || at + idLength >= length || text[at + idLength] != ':') return false;
  std::memcpy(request.run, text + at, idLength);
  request.run[idLength] = '\0';
  at += idLength + 1;
  // Nineteen digits cannot overflow 64 bits, nor can the `seq + 1` in FirstAsked.
  std::uint32_t digits = ReadDecimal(text + at, length - at, 19, request.seq);
  if (digits == 0 || at + digits != length) return false;
  request.after = true;
  return true;
}

std::uint64_t FirstAsked(const Request& request, std::uint64_t place) {
  std::uint64_t first = 1;
  // For 3 lines at place 10 the first is 8; for 0 lines it is 11, which means none.
  if (!request.all) first = request.lines >= place ? 1 : place - request.lines + 1;
  if (request.after && std::strcmp(request.run, RunId()) == 0 && request.seq + 1 > first)
    first = request.seq >= place ? place + 1 : request.seq + 1;
  return first;
}

// The run id and line number shown are the two values that AFTER takes. At their longest the text
// is 76 characters, within kLiveLineSize.
void FormatLiveLine(LiveLine& text, std::uint64_t seq, bool open) {
  if (open) text.Put("\r\n");
  text.Put("*** LIVE FROM HERE (RUN ");
  text.Put(RunId());
  text.Put(", LINE ");
  text.Put(seq);
  text.Put(") ***\r\n");
}

}  // namespace Backlog
