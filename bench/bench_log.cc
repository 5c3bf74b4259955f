/*
 * Builds log lines from their index alone, keeping no state between calls. MakeLine hashes the
 * index and takes the kind, text, length and session number from that one hash, leaving the stamp
 * as zeros; Stamp later overwrites the field in place, and ReadStamp parses it back. Lines carry
 * no terminating null, so the returned length must travel with them.
 */
#include "bench/bench_log.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace BenchLog {

namespace {

// A fixed mix: the same index always gives the same line.
std::uint64_t Mix(std::uint64_t x) {
  // Without this addition index 0 would stay 0 through the shifts and multiplications below.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

const char* const kSmtpTexts[] = {
    "MAIL FROM:<newsletter@lists.example.org> SIZE=48213 BODY=8BITMIME",
    "RCPT TO:<j.doe@example.com>",
    "EHLO mx3.mailout.example.net",
    "Connection from 203.0.113.47 port 51822",
    "250 2.0.0 Ok: queued as 4F2A91C03B",
    "DATA 18422 bytes from relay.partner.example.com in 0.41 s",
    "550 5.1.1 <nobody@example.com>: Recipient address rejected",
    "QUIT",
};
const char* const kPopTexts[] = {
    "USER alice",
    "PASS ********",
    "STAT +OK 12 348211",
    "RETR 7 +OK 28133 octets",
    "Connection from 198.51.100.9 port 40112 closed after 3 messages",
    "DELE 7",
};
const char* const kOtherTexts[] = {
    "Server started, version 2.14, 16 worker threads",
    "Housekeeping: 1823 queued messages, oldest 00:04:12",
    "DNS lookup of mx.example.org took 212 ms",
};

template <std::size_t N>
const char* Pick(const char* const (&texts)[N], std::uint64_t r) {
  return texts[r % N];
}

}  // namespace

std::size_t MakeLine(std::uint64_t index, char* out, Kind* kind) {
  std::uint64_t r = Mix(index);
  // 0 to 5 gives SMTP, 6 to 8 POP and 9 the untagged kind.
  std::uint64_t which = r % 10;
  const char* text;
  const char* tag;
  if (which < 6) {
    *kind = kSmtp;
    tag = "S ";
    text = Pick(kSmtpTexts, r >> 8);
  } else if (which < 9) {
    *kind = kPop;
    tag = "P ";
    text = Pick(kPopTexts, r >> 8);
  } else {
    *kind = kOther;
    tag = "- ";
    text = Pick(kOtherTexts, r >> 8);
  }
  // Length spread over the realistic range, then filled with the text,
  // a session number and padding.
  std::size_t length = kMinLine + (r >> 24) % (kMaxLine - kMinLine + 1);
  std::memset(out, '0', kStampSize);
  std::memcpy(out + kStampSize, tag, 2);
  std::size_t at = kStampSize + 2;
  // From 40 - 2 - 22 = 16 up to 127 - 2 - 22 = 103, so the subtraction cannot wrap.
  std::size_t bodyRoom = length - 2 - at;
  // snprintf adds a null that `out` has no room for, hence the detour through this buffer.
  char body[kMaxLine + 1];
  int n =
      std::snprintf(body, sizeof body, "%06u %s", static_cast<unsigned>((r >> 40) % 1000000), text);
  std::size_t bodyLength = n < 0 ? 0 : static_cast<std::size_t>(n);
  // A 40-character line keeps the number, the space and 9 characters of text; "QUIT" in a
  // 127-character line is followed by 92 dots.
  if (bodyLength > bodyRoom) bodyLength = bodyRoom;
  std::memcpy(out + at, body, bodyLength);
  std::memset(out + at + bodyLength, '.', bodyRoom - bodyLength);
  out[length - 2] = '\r';
  out[length - 1] = '\n';
  return length;
}

void Stamp(char* line, std::uint64_t nanoseconds) {
  // Runs from the last digit back, so short values get leading zeros. The largest 64-bit value has
  // exactly 20 digits, so none is lost.
  for (std::size_t i = kStampSize; i > 0; --i) {
    line[i - 1] = static_cast<char>('0' + nanoseconds % 10);
    nanoseconds /= 10;
  }
}

// On failure `*nanoseconds` keeps its old value.
bool ReadStamp(const char* line, std::size_t length, std::uint64_t* nanoseconds) {
  if (length < kStampSize) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  *nanoseconds = value;
  return true;
}

// Processes on one machine share this clock, so a stamp can be subtracted from another process's
// reading.
std::uint64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace BenchLog
