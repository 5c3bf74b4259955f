/*
 * Runs one reader's visits to an output pipe. Connect opens the pipe, starts a new entry in
 * `sessions` and hands the connection to Session, which appends what it reads there. StayingGot
 * searches those bytes from another thread, so both sides take the lock. Setting `stay` cuts a
 * passing visit short, so that the reader can come back as the one that stays.
 */
#include "tests/soak_reader.h"

#include <chrono>
#include <thread>

#include "platform/pipes_testing.h"
#include "tests/harness.h"

namespace Soak {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool Reader::StayingGot(const std::string& text, std::size_t& from) {
  std::lock_guard<std::mutex> guard(lock);
  if (!staying) return false;
  const std::string& bytes = sessions.back();
  std::size_t at = bytes.find(text, from);
  if (at == std::string::npos) {
    // Text may arrive split over two reads, so a miss leaves the last text.size() bytes to be
    // searched again: with 1000 bytes held and a text of 9, the next search starts at 991.
    from = bytes.size() > text.size() ? bytes.size() - text.size() : 0;
    return false;
  }
  from = at + text.size();
  return true;
}

void Reader::Connect() {
  std::string path = Harness::PipePath(kPipeNames[pipe]);
  while (!stop) {
    // Read once, so that `staying` and Session agree even if `stay` is set during the open; that
    // visit then reads nothing and the next one stays.
    bool staysNow = stay;
    HFILE file = 0;
    APIRET rc;
    // Busy (231) until the writer has learned that the last reader left.
    for (;;) {
      std::uint32_t action = 0;
      rc = DosOpen(path.c_str(), &file, &action, 0, FILE_NORMAL, kReaderOpenFlag, kReaderOpenMode,
                   nullptr);
      if ((rc != ERROR_PATH_NOT_FOUND && rc != ERROR_PIPE_BUSY) || stop) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (rc != NO_ERROR) {
      if (!stop) Fault("open gave " + std::to_string(rc));
      return;
    }
    ++connections;
    {
      std::lock_guard<std::mutex> guard(lock);
      sessions.emplace_back();
      staying = staysNow;
    }
    bool ended = Session(file, staysNow);
    DosClose(file);
    if (staysNow) return;
    if (ended) {
      Fault("the pipe ended while its input went on");
      return;
    }
    std::this_thread::sleep_for(milliseconds(Between(0, 150)));
  }
}

bool Reader::Session(HFILE file, bool staysNow) {
  enum {
    kGlance,
    kBrisk,
    kSlow,
    kStalled,
    kGone
  } kind = staysNow ? kBrisk : static_cast<decltype(kind)>(Between(0, 4));
  Clock::time_point until = Clock::now() + milliseconds(kind == kGlance  ? Between(0, 20)
                                                        : kind == kBrisk ? Between(50, 400)
                                                                         : Between(200, 800));
  if (kind == kGone) return false;
  // A reader that does not read holds the writer back and lets the queue fill.
  if (kind == kStalled) std::this_thread::sleep_for(milliseconds(Between(50, 300)));
  char buffer[4096];
  while (!stop && (staysNow || (Clock::now() < until && !stay))) {
    APIRET rc = PipesTesting::WaitReady(file, 10);
    // The short wait lets a quiet pipe's reader notice `stop`, `stay` or its deadline within about
    // 10 ms.
    if (rc == ERROR_TIMEOUT) continue;
    std::uint32_t got = 0;
    if (rc == NO_ERROR) rc = DosRead(file, buffer, sizeof buffer, &got);
    // A failed read counts as the end too, which Connect reports as a fault unless the reader was
    // staying.
    if (rc != NO_ERROR || got == 0) return true;
    {
      std::lock_guard<std::mutex> guard(lock);
      sessions.back().append(buffer, got);
    }
    if (kind == kSlow) std::this_thread::sleep_for(milliseconds(Between(5, 30)));
  }
  return false;
}

}  // namespace Soak
