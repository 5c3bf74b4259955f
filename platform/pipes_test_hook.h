#pragma once
// For the tests alone: a moment inside DosRead that a test can act in, so
// that a break can be made to land exactly there rather than by chance.
// No program includes this.
namespace PipesTestHook {

// Called by DosRead on a thread that takes breaks, after its look at the
// break count and just before the recv that blocks; nullptr calls nothing.
extern void (*beforeBlockingRecv)();

}  // namespace PipesTestHook
