/*
 * Defines the shared break flag, false until BreakHandler first runs.
 */
#include "support/termination.h"

std::atomic<bool> terminationRequested{false};

static_assert(std::atomic<bool>::is_always_lock_free);

bool BreakHandler() {
  terminationRequested = true;
  return true;
}
