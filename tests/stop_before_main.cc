// Preloaded into a program (LD_PRELOAD): stops it while its shared libraries
// start, after the executable's own pre-initialisation and before main, so
// that a test sees what the program holds by then and signals it there.
#include <signal.h>

[[gnu::constructor]] static void StopBeforeMain() { raise(SIGSTOP); }
