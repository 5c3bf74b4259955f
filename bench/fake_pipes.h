#pragma once
// An in-memory pipe layer for the micro-benchmarks, linked in place of
// platform_pipes: DosRead gives a prepared input, DosConnectNPipe finds a
// reader at once, and DosWrite and PipeWriteNoWait take everything at once.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace FakePipes {

// DosRead serves `data` from its start: at most `chunk` bytes per call, or
// one line (up to its LF) per call when `chunk` is 0; then the end of data.
void SetInput(const char* data, std::size_t size, std::size_t chunk);

}  // namespace FakePipes
