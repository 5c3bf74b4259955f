#pragma once
// The soak's readers of splitlog's output pipes, coming and going at random.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/pipes.h"
#include "tests/soak_model.h"

namespace Soak {

// One reader of an output pipe, on a thread of its own: it connects, reads
// for a while in one of several ways, leaves, waits, and comes again, until it
// is told to stay; then it reads until the pipe ends.
struct Reader {
  int pipe = kSmtp;
  std::mt19937 rng;
  std::atomic<bool> stay{false};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::string> sessions;  // bytes received, one entry per connection
  bool staying = false;               // the last session is the one that stays
  std::vector<std::string> faults;

  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  void Fault(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back(text);
  }

  // True when the session that stays has received `text` from `from` on.
  bool StayingGot(const std::string& text, std::size_t& from);

  void Run() {
    Connect();
    done = true;
  }
  // Comes and goes until it stays, or until it is stopped.
  void Connect();
  // Reads one connection's worth; true when the pipe ended.
  bool Session(HFILE file, bool staysNow);
};

}  // namespace Soak
