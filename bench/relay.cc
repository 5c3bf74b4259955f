// bench_relay: the floor under splitlog's transport. It sits where splitlog
// sits (the server of \PIPE\KorvelSMTPLog and \PIPE\KorvelPOPLog, a client of
// \PIPE\KorvelTransLog, through the same pipe layer) and does the least that
// the job needs: one thread, no queue, the input read in chunks of 4096 bytes
// as splitlog reads it, each line written on with one blocking write, to the
// SMTP or POP pipe by its tag (at InputReader::kTagPosition) or to standard
// output. What splitlog spends beyond this is the cost of its threads and its
// queues, not of the sockets.
//
//   bench_relay [--smtp-readers N]
//
// With N SMTP readers (up to OutputChannels::kMaxReaders) the SMTP pipe has N instances and each SMTP
// line is written to each of them in turn: the floor for splitlog with as
// many readers. Every reader must connect before the input is opened. A
// reader that leaves ends the relay with status 1; the bench never lets one
// leave.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/timer.h"

namespace {

constexpr char kSmtpPipe[] = "\\PIPE\\KorvelSMTPLog";
constexpr char kPopPipe[] = "\\PIPE\\KorvelPOPLog";
constexpr char kInputPipe[] = "\\PIPE\\KorvelTransLog";
constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kTaggedLength = 22;  // a line end included
constexpr std::size_t kTagPosition = 20;
// The bench starts the feeder once the relay waits; a short pause keeps the
// start of every run short.
constexpr std::uint32_t kOpenPauseMs = 10;

constexpr int kMaxSmtpReaders = 16;

bool Serve(const char* name, HPIPE& pipe, std::uint32_t instances = 1) {
  APIRET rc = DosCreateNPipe(name, &pipe, NP_ACCESS_OUTBOUND,
                             NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | instances, 0, 4096, 0);
  if (rc == NO_ERROR) rc = DosConnectNPipe(pipe);
  if (rc == NO_ERROR) return true;
  std::fprintf(stderr, "bench_relay: cannot serve %s: error %u\n", name, rc);
  return false;
}

bool OpenInput(HFILE& input) {
  for (;;) {
    std::uint32_t action = 0;
    APIRET rc =
        DosOpen(kInputPipe, &input, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr);
    if (rc == NO_ERROR) return true;
    if (rc != ERROR_PATH_NOT_FOUND && rc != ERROR_PIPE_BUSY) {
      std::fprintf(stderr, "bench_relay: cannot open %s: error %u\n", kInputPipe, rc);
      return false;
    }
    DosSleep(kOpenPauseMs);
  }
}

struct Outputs {
  HPIPE smtp[kMaxSmtpReaders] = {};
  int smtpReaders = 1;
  HPIPE pop = 0;
};

bool Pass(const Outputs& out, const char* line, std::size_t length) {
  bool tagged = length >= kTaggedLength && line[kTagPosition + 1] == ' ';
  const HPIPE* pipes = nullptr;
  int count = 1;
  if (tagged && line[kTagPosition] == 'S') {
    pipes = out.smtp;
    count = out.smtpReaders;
  }
  if (tagged && line[kTagPosition] == 'P') pipes = &out.pop;
  if (pipes == nullptr) {
    Console::Write(line, length);
    return true;
  }
  for (int i = 0; i < count; ++i) {
    std::uint32_t written = 0;
    if (DosWrite(pipes[i], line, static_cast<std::uint32_t>(length), &written) != NO_ERROR) {
      std::fprintf(stderr, "bench_relay: a reader has gone\n");
      return false;
    }
  }
  return true;
}

// Cuts the input at each LF (the log's lines end in CR LF) and passes every
// line on; a text that fills the buffer without a line end goes on as one
// line.
bool Relay(HFILE input, const Outputs& out) {
  static char buffer[kBufferSize];
  std::size_t held = 0;
  for (;;) {
    std::uint32_t got = 0;
    if (DosRead(input, buffer + held, kBufferSize - held, &got) != NO_ERROR || got == 0)
      return true;
    std::size_t end = held + got;
    std::size_t start = 0;
    while (const void* lf = std::memchr(buffer + start, '\n', end - start)) {
      std::size_t length = static_cast<const char*>(lf) + 1 - (buffer + start);
      if (!Pass(out, buffer + start, length)) return false;
      start += length;
    }
    held = end - start;
    if (held == kBufferSize) {
      if (!Pass(out, buffer, held)) return false;
      held = 0;
    }
    std::memmove(buffer, buffer + start, held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Outputs out;
  if (argc == 3 && std::strcmp(argv[1], "--smtp-readers") == 0)
    out.smtpReaders = std::atoi(argv[2]);
  if ((argc != 1 && argc != 3) || out.smtpReaders < 1 || out.smtpReaders > kMaxSmtpReaders) {
    std::fprintf(stderr, "usage: bench_relay [--smtp-readers N]\n");
    return 2;
  }
  Process::Start(1, argv);
  HFILE input = 0;
  for (int i = 0; i < out.smtpReaders; ++i) {
    if (!Serve(kSmtpPipe, out.smtp[i], static_cast<std::uint32_t>(out.smtpReaders))) return 1;
  }
  if (!Serve(kPopPipe, out.pop) || !OpenInput(input)) return 1;
  bool ok = Relay(input, out);
  DosClose(input);
  for (int i = out.smtpReaders - 1; i >= 0; --i) DosClose(out.smtp[i]);
  DosClose(out.pop);
  return ok ? 0 : 1;
}
