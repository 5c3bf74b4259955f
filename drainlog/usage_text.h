/*
 * Supplies the fixed wording that drainlog's main passes, as kTexts, to Usage::ReadStandardOptions
 * before it starts the process and drains the pipe.
 */
#pragma once

#include "platform/usage.h"

// drainlog's answers to --help (-h) and --version (-V) (platform/usage.h). The version
// is the project's, handed in by the build as KORVEL_VERSION.
namespace UsageText {

// Repeats by hand what other code decides, so change them together: the default name is
// kDefaultName in drain.cc, and the statuses follow RunDrain's result. A busy pipe, for instance,
// makes it return false, which main turns into kStatusDone.
constexpr char kHelp[] =
    "Usage: drainlog [PIPE-NAME]\n"
    "Read a Korvel log pipe and throw everything away, so that its writer never\n"
    "stalls.\n"
    "\n"
    "Waits for the pipe PIPE-NAME (default KorvelTransLog) to be there, reads\n"
    "it until the writer closes it, and says nothing while it works. A pipe\n"
    "that another reader holds ends it at once, silently; any other failure to\n"
    "open the pipe is told in one line on standard error.\n"
    "\n"
    "  PIPE-NAME      the pipe to read: KorvelTransLog, KorvelSMTPLog, ..., as a\n"
    "                 name or a whole path (\\PIPE\\KorvelSMTPLog)\n"
    "  -h, --help     display this help and exit\n"
    "  -V, --version  output version information and exit\n"
    "\n"
    "Options come before PIPE-NAME; -- ends them, for a name that begins with -.\n"
    "\n"
    "Ctrl+C stops it at once, with a one-line report and status 9; SIGTERM\n"
    "and SIGHUP stop it cleanly, writing nothing, by the signal itself;\n"
    "SIGUSR1 is ignored.\n"
    "\n"
    "Pipes are sockets in the pipe directory, $KORVEL_PIPE_DIR when set; man\n"
    "korvel-pipes tells the default one and who may read and serve a pipe.\n"
    "\n"
    "Exit status: 0 at the end of the data or when another reader holds the\n"
    "pipe, 1 when the pipe could not be opened, 2 for a command line it cannot\n"
    "read, 9 after Ctrl+C or an internal error, 128+N after the signal N (143\n"
    "for SIGTERM).\n"
    "\n"
    "Full documentation: man drainlog\n";

// KORVEL_VERSION must expand to a quoted string, since the compiler joins adjacent literals: "1.2"
// gives "drainlog (Korvel log tools) 1.2" and a line end, while a bare 1.2 would not compile.
constexpr char kVersion[] = "drainlog (Korvel log tools) " KORVEL_VERSION "\n";

// Filled by position, so the order must stay that of the members of Usage::Texts.
constexpr Usage::Texts kTexts = {"drainlog", kHelp, kVersion};

}  // namespace UsageText
