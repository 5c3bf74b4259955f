#pragma once
#include <atomic>

// The break flag of splitlog and viewlog: set by the break handler, never
// cleared, read by every loop that must stop in an orderly way. Lock-free,
// so that a signal handler may set it.
extern std::atomic<bool> terminationRequested;

// Sets terminationRequested and reports the break as handled.
bool BreakHandler();
