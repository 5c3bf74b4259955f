#include "platform/internal.h"

// splitlog is asked for its counts by SIGUSR1, whose default action ends the
// process, and a service manager may ask the moment it has started it. Most
// of the time before main goes to loading and starting the shared libraries
// (the C++ library above all); an entry in the executable's pre-initialisation
// array runs before their start-up code, so the signal is caught from there
// on. Only the time in the kernel and the dynamic loader stays uncovered.
namespace {

void CatchAtLoad(int, char**, char**) { Process::CatchStatusRequests(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const catchAtLoad)(int, char**,
                                                                        char**) = CatchAtLoad;

}  // namespace
