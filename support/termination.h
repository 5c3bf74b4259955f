#pragma once
#include <atomic>

// The break flag of splitlog and viewlog (drainlog and feedlog have none).
// Set by the break handler on Ctrl+C or Ctrl+Break, never cleared; read by
// every loop that must stop in an orderly way. One lock-free byte, so that a
// signal handler may store it and any thread may read it.
extern std::atomic<bool> terminationRequested;

// Sets terminationRequested and reports the break as handled.
bool BreakHandler();
