#include "platform/internal.h"

// viewlog and drainlog have no status to tell, and SIGUSR1's default action
// would end them: a request aimed at every program of a service (systemctl
// kill -s USR1 on a recorder) must end none. The signal is ignored from the
// same early moment as platform/status_at_load-posix.cc catches it.
namespace {

void IgnoreAtLoad(int, char**, char**) { Process::IgnoreStatusRequests(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const ignoreAtLoad)(int, char**,
                                                                         char**) = IgnoreAtLoad;

}  // namespace
