#pragma once
#include <chrono>
#include <thread>

// Waits for `done()` to hold, checking every millisecond, and gives up after
// a limit far beyond any wait the tests expect; true when it held.
template <typename Done>
bool WaitUntil(Done done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Milliseconds since `start`.
inline long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}
