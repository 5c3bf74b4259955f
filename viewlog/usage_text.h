/*
 * Holds the fixed texts viewlog hands to the shared option reader: its name, its help and its
 * version line. ReadOptions in main.cc passes them on when it reads the command line, and again
 * with each usage error it raises itself, for an expression that does not compile or --catch-up
 * without --follow.
 */
#pragma once

#include "platform/usage.h"

// viewlog's answers to --help (-h) and --version (-V) (platform/usage.h). The version
// is the project's, handed in by the build as KORVEL_VERSION.
namespace UsageText {

constexpr char kHelp[] =
    "Usage: viewlog [OPTION]... [PIPE-NAME [ROWS [COLUMNS]]]\n"
    "Show a Korvel log pipe live on the terminal.\n"
    "\n"
    "Waits for the pipe PIPE-NAME (default KorvelSMTPLog) to be there, then\n"
    "copies everything it reads from it to standard output until the writer\n"
    "closes it. The terminal's title says which pipe is shown.\n"
    "\n"
    "  PIPE-NAME      the pipe to read: KorvelSMTPLog, KorvelPOPLog or any other,\n"
    "                 as a name or a whole path (\\PIPE\\KorvelPOPLog)\n"
    "  ROWS COLUMNS   size of the terminal window to ask for (default 25 80)\n"
    "      --follow   at the end of the data wait for the pipe again and go on\n"
    "                 reading, until Ctrl+C; the title says reading or waiting\n"
    "      --catch-up (with --follow only) ask each new run of splitlog for the\n"
    "                 lines its backlog kept after the last one got, so that\n"
    "                 none is lost or shown twice across its restarts\n"
    "  -n, --lines M  on connecting ask for up to M (0 to 1000) earlier lines\n"
    "                 that splitlog's backlog kept\n"
    "      --grep ERE show only the lines that the extended regular expression\n"
    "                 ERE matches (as grep -E), each as soon as it is whole;\n"
    "                 splitlog's markers (*** ... ***) and viewlog's notices\n"
    "                 always show\n"
    "      --highlight ERE\n"
    "                 on a terminal show what ERE matches, and splitlog's\n"
    "                 markers, in reverse video\n"
    "  -v, --show-controls\n"
    "                 show control characters visibly (^[) also when the\n"
    "                 output is redirected, as before a filter of your own\n"
    "  -q, --quiet    leave out the notices of waiting for the pipe, so that a\n"
    "                 kept stream holds only the data and what tells of its end\n"
    "  -h, --help     display this help and exit\n"
    "  -V, --version  output version information and exit\n"
    "\n"
    "Options come before PIPE-NAME; -- ends them, for a name that begins with -.\n"
    "\n"
    "Ctrl+C or Ctrl+\\ stops the program in an orderly way, and so do SIGTERM\n"
    "and SIGHUP; SIGUSR1 is ignored.\n"
    "\n"
    "Pipes are sockets in the pipe directory, $KORVEL_PIPE_DIR when set; man\n"
    "korvel-pipes tells the default one and who may read and serve a pipe.\n"
    "\n"
    "Exit status: 0 at the end of the data or after Ctrl+C, 1 when the pipe could\n"
    "not be opened (the reason is on standard output), 2 for a command line it\n"
    "cannot read, 9 after an internal error.\n"
    "\n"
    "Full documentation: man viewlog\n";

// KORVEL_VERSION must expand to a quoted string, since it is joined to its neighbours at compile
// time: "1.2" would give "viewlog (Korvel log tools) 1.2". The space before it matters, as a name
// directly after a closing quote is read as a literal suffix.
constexpr char kVersion[] = "viewlog (Korvel log tools) " KORVEL_VERSION "\n";

// Filled by position, so the order must follow the members of Usage::Texts.
constexpr Usage::Texts kTexts = {"viewlog", kHelp, kVersion};

}  // namespace UsageText
