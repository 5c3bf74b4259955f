#pragma once

#include "platform/usage.h"

// splitlog's answers to --help (-h) and --version (-V) (platform/usage.h). The version
// is the project's, handed in by the build as KORVEL_VERSION.
namespace UsageText {

constexpr char kHelp[] =
    "Usage: splitlog [--readers N] [--queue N] [--backlog N] [--mark-drops]\n"
    "                [--stats] [--follow] [ROWS [COLS]]\n"
    "Split the Korvel mail server's transaction log by protocol.\n"
    "\n"
    "Reads the pipe KorvelTransLog and passes each SMTP line on to the pipe\n"
    "KorvelSMTPLog, each POP line to the pipe KorvelPOPLog, and every other\n"
    "line to standard output, by the tag at the columns that the manual names\n"
    "(\"S \" for SMTP, \"P \" for POP). Lines for a pipe that has no reader,\n"
    "or whose reader is a whole queue behind, are dropped, so the pipes never\n"
    "hold the transaction log back; standard output loses nothing, and holds\n"
    "it back while nobody reads it.\n"
    "\n"
    "      --readers N    let each pipe have up to N readers at once (default\n"
    "                     1), each with a queue of its own\n"
    "      --queue N      give each reader's queue N lines (up to 4096), so that\n"
    "                     a reader that keeps up gets a burst whole\n"
    "      --backlog N    keep each pipe's last N lines (0 to 1000, default 0)\n"
    "                     and wait 50 ms for each reader's request for them:\n"
    "                     \"BACKLOG n\" or \"BACKLOG ALL\", with \" AFTER RUN:LINE\"\n"
    "                     or not; it gets them first, then a line \"*** LIVE\n"
    "                     FROM HERE (RUN id, LINE n) ***\", then its lines\n"
    "      --mark-drops   tell a reader that lost lines how many, in a marker\n"
    "                     line where they were lost\n"
    "      --stats        serve the counts on the pipe KorvelStats too, in the\n"
    "                     Prometheus text format, to each reader that connects\n"
    "      --follow       at the end of the transaction log wait for it again and\n"
    "                     go on, keeping the output pipes and their readers\n"
    "  ROWS COLS          size of the terminal window to ask for (default 25 80)\n"
    "  -h, --help         display this help and exit\n"
    "  -V, --version      output version information and exit\n"
    "\n"
    "Ctrl+C or Ctrl+\\ stops the program in an orderly way. At the end, when a\n"
    "reader lost lines, one line on standard error counts the lines of each pipe\n"
    "and those dropped, by cause; SIGUSR1 asks for that line at any time once\n"
    "splitlog is ready (a request sent sooner may end it, as with dd).\n"
    "\n"
    "Pipes are sockets in the pipe directory, $KORVEL_PIPE_DIR when set; man\n"
    "korvel-pipes tells the default one and who may read and serve a pipe.\n"
    "\n"
    "Exit status: 0 at the end of the data (without --follow) or after Ctrl+C,\n"
    "1 when a pipe could not be created or opened (the reason is on standard\n"
    "output), 2 for a command line it cannot read, 9 after an internal error or\n"
    "a break before the terminal has answered at the start.\n"
    "\n"
    "Full documentation: man splitlog\n";

// KORVEL_VERSION must expand to a quoted string literal, because it is joined to its neighbours by
// literal concatenation; a bare number or an undefined macro stops the compile.
constexpr char kVersion[] = "splitlog (Korvel log tools) " KORVEL_VERSION "\n";

// The values are matched by position: name, help, version. All three are character strings, so the
// compiler may not notice a swap.
constexpr Usage::Texts kTexts = {"splitlog", kHelp, kVersion};

}  // namespace UsageText
