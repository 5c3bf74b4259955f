#pragma once
// A pipe layer that stands in for platform_pipes in the reader's tests:
// DosRead gives the reads of a script, one entry per call, and then the end
// of the data. Every other pipe call fails.
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace ScriptedPipes
