// bench_reader: reads one log pipe to its end and measures, for each line,
// the delay from its write (the stamp in its first 20 characters) to its
// read. It reads "\PIPE\<name>" as a client, as viewlog would, waiting for the
// pipe to appear, or a FIFO. Once connected to a pipe it says "connected" on
// standard output; at the end it gives its figures there as one line of
// key=value pairs.
//
//   bench_reader (--pipe NAME | --fifo PATH)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_log.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/timer.h"

namespace {

constexpr std::size_t kReadSize = 65536;
constexpr std::uint64_t kBucketNs = 100;
constexpr std::size_t kBucketCount = 200000;  // 100 ns steps up to 20 ms
constexpr std::uint32_t kPollMs = 10;

// Delays in 100 ns steps; the rare longer ones are kept exactly.
struct Delays {
  std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(kBucketCount, 0);
  std::vector<std::uint64_t> longer;
  std::uint64_t count = 0;
  std::uint64_t maximum = 0;

  void Add(std::uint64_t ns) {
    ++count;
    if (ns > maximum) maximum = ns;
    std::uint64_t bucket = ns / kBucketNs;
    if (bucket < kBucketCount) {
      ++buckets[bucket];
    } else {
      longer.push_back(ns);
    }
  }

  // The delay below which `share` of the lines lie, to the bucket's upper edge.
  std::uint64_t Quantile(double share) const {
    if (count == 0) return 0;
    std::uint64_t rank = static_cast<std::uint64_t>(share * static_cast<double>(count - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBucketCount; ++i) {
      seen += buckets[i];
      if (seen > rank) return (i + 1) * kBucketNs;
    }
    std::vector<std::uint64_t> sorted = longer;
    std::sort(sorted.begin(), sorted.end());
    return sorted[rank - seen];
  }
};

struct Source {
  bool isPipe = false;
  HFILE pipe = 0;
  int fd = -1;
};

bool Open(const char* pipeName, const char* fifoPath, Source& source) {
  if (fifoPath != nullptr) {
    // Blocks until the writer opens its end.
    source.fd = open(fifoPath, O_RDONLY | O_CLOEXEC);
    return source.fd >= 0;
  }
  char path[256];
  std::snprintf(path, sizeof path, "\\PIPE\\%s", pipeName);
  source.isPipe = true;
  for (;;) {
    std::uint32_t action = 0;
    APIRET rc =
        DosOpen(path, &source.pipe, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr);
    if (rc == NO_ERROR) return true;
    // Busy: the readers of a pipe with several instances come at once.
    if (rc != ERROR_PATH_NOT_FOUND && rc != ERROR_PIPE_BUSY) {
      std::fprintf(stderr, "bench_reader: cannot open %s: error %u\n", path, rc);
      return false;
    }
    DosSleep(kPollMs);
  }
}

std::size_t Read(Source& source, char* buffer, std::size_t size) {
  if (source.isPipe) {
    std::uint32_t got = 0;
    if (DosRead(source.pipe, buffer, static_cast<std::uint32_t>(size), &got) != NO_ERROR) return 0;
    return got;
  }
  for (;;) {
    ssize_t n = read(source.fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* pipeName = nullptr;
  const char* fifoPath = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "--pipe") == 0) pipeName = argv[2];
  if (argc == 3 && std::strcmp(argv[1], "--fifo") == 0) fifoPath = argv[2];
  if (pipeName == nullptr && fifoPath == nullptr) {
    std::fprintf(stderr, "usage: bench_reader (--pipe NAME | --fifo PATH)\n");
    return 2;
  }
  Process::Start(argc, argv);
  Source source;
  if (!Open(pipeName, fifoPath, source)) return 1;
  std::printf("connected\n");
  std::fflush(stdout);

  // BENCH_READER_TRACE=file: each line's stamp and delay, for a closer look.
  const char* tracePath = std::getenv("BENCH_READER_TRACE");
  FILE* trace = tracePath != nullptr ? std::fopen(tracePath, "w") : nullptr;
  Delays delays;
  std::uint64_t lines = 0;
  std::uint64_t mangled = 0;
  std::uint64_t firstRead = 0;
  std::uint64_t lastRead = 0;
  static char buffer[kReadSize + BenchLog::kMaxLine * 2];
  std::size_t held = 0;  // the start of a line not yet complete
  for (;;) {
    std::size_t got = Read(source, buffer + held, kReadSize);
    if (got == 0) break;
    std::uint64_t now = BenchLog::MonotonicNanoseconds();
    if (firstRead == 0) firstRead = now;
    lastRead = now;
    std::size_t end = held + got;
    std::size_t start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (buffer[i] != '\n') continue;
      std::uint64_t stamp;
      ++lines;
      if (BenchLog::ReadStamp(buffer + start, i + 1 - start, &stamp) && stamp <= now) {
        delays.Add(now - stamp);
        if (trace != nullptr)
          std::fprintf(trace, "%llu %llu\n", (unsigned long long)stamp,
                       (unsigned long long)(now - stamp));
      } else {
        ++mangled;
      }
      start = i + 1;
    }
    held = end - start;
    // A line longer than any the feeder writes is garbage; count it once.
    if (held > BenchLog::kMaxLine) {
      ++mangled;
      held = 0;
    }
    std::memmove(buffer, buffer + start, held);
  }
  std::printf(
      "lines=%llu mangled=%llu p50_ns=%llu p99_ns=%llu max_ns=%llu first_ns=%llu "
      "last_ns=%llu\n",
      static_cast<unsigned long long>(lines), static_cast<unsigned long long>(mangled),
      static_cast<unsigned long long>(delays.Quantile(0.5)),
      static_cast<unsigned long long>(delays.Quantile(0.99)),
      static_cast<unsigned long long>(delays.maximum), static_cast<unsigned long long>(firstRead),
      static_cast<unsigned long long>(lastRead));
  return 0;
}
