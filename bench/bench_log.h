#pragma once
#include <cstddef>
#include <cstdint>

// The generated transaction log that every contender of the benchmarks is
// given: the same lines, in the same order, for the same index. Each line has
// a 20-character stamp field (the writer's monotonic clock in nanoseconds,
// filled in just before the line is written), the tag where splitlog looks for
// it (InputReader::kTagPosition), a body of realistic length and CR LF. Six lines in ten are
// SMTP, three POP and one untagged; whole lines are 40 to 127 characters, so
// that every tagged line reaches splitlog's readers intact.
namespace BenchLog {

constexpr std::size_t kStampSize = 20;
constexpr std::size_t kMaxLine = 127;  // CR LF included
constexpr std::size_t kMinLine = 40;

enum Kind : std::uint8_t { kSmtp, kPop, kOther };

// Writes line `index` (stamp field zeroed) into `out`, which has room for
// kMaxLine characters; returns its length, CR LF included.
std::size_t MakeLine(std::uint64_t index, char* out, Kind* kind);

// Puts `nanoseconds` as 20 decimal digits into the stamp field.
void Stamp(char* line, std::uint64_t nanoseconds);
// Reads the stamp field back; false when it holds something else.
bool ReadStamp(const char* line, std::size_t length, std::uint64_t* nanoseconds);

std::uint64_t MonotonicNanoseconds();

}  // namespace BenchLog
