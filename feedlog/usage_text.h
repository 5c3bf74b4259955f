/*
 * Keeps the program's fixed answers as compile-time text and gathers them, with the program's
 * name, into one Usage::Texts. Nothing here reads an option or writes output; the constants are
 * only data for code that includes the header. Being constexpr at namespace scope, they have
 * internal linkage, so several source files can include them without clashing definitions.
 */
#pragma once

#include "platform/usage.h"

// feedlog's answers to --help (-h) and --version (-V) (platform/usage.h). The version
// is the project's, handed in by the build as KORVEL_VERSION.
namespace UsageText {

// Adjacent literals join into one string, so every shown line needs its own \n, and a doubled
// backslash shows as one. The figures are plain text, tied to no constant: a change to the default
// rate, the least N or an exit status has to be made here by hand too. The worked ones follow from
// them: 100 lines at 2000 a second take 100 / 2000 s = 50 ms, and SIGTERM is 15, so 128 + 15 =
// 143.
constexpr char kHelp[] =
    "Usage: feedlog [--raw] [--rate N | --full-speed] [PIPE-NAME]\n"
    "Serve a Korvel log pipe and feed it standard input, as the mail server\n"
    "would.\n"
    "\n"
    "Creates the pipe PIPE-NAME (default KorvelTransLog), waits for a reader,\n"
    "and passes standard input on to it as it arrives. When the reader leaves,\n"
    "lets the next one in, which gets every line that follows. Ends at the end\n"
    "of standard input.\n"
    "\n"
    "As the mail server writes its lines as they happen, feedlog passes at\n"
    "most 2000 lines a second by default: lines that come slower pass at\n"
    "once, a burst is spread at that pace (100 lines over 50 ms), and input\n"
    "that stays faster waits in the pipe or file it comes from. So a reader\n"
    "that keeps up with the pace loses no line of a burst in splitlog.\n"
    "\n"
    "The log's lines end in CR LF, as the mail server writes them: a LF that\n"
    "no CR comes before goes out as CR LF, so an ordinary log with LF line\n"
    "ends can be fed as it is. A CR LF stays as it is.\n"
    "\n"
    "  PIPE-NAME      the pipe to serve, as a name (KorvelTransLog) or a whole\n"
    "                 path (\\PIPE\\KorvelTransLog, in any case)\n"
    "      --raw      pass the bytes on unchanged\n"
    "      --rate N   pass at most N lines a second (default 2000; N from\n"
    "                 0.001, a fraction allowed), a whole line at a time; time\n"
    "                 spent waiting for input or a reader is not made up later\n"
    "      --full-speed\n"
    "                 pass input on as fast as the reader takes it, with no\n"
    "                 pace (for benchmarks: splitlog drops what its readers\n"
    "                 cannot take)\n"
    "  -h, --help     display this help and exit\n"
    "  -V, --version  output version information and exit\n"
    "\n"
    "Options come before PIPE-NAME, as --rate N or --rate=N; -- ends them, for a\n"
    "name that begins with -. When standard error is a terminal, a progress\n"
    "line there shows the lines fed, the lines a second and, for a regular file\n"
    "as input, the time left. SIGUSR1 asks for a line there, terminal or not,\n"
    "with the lines fed and the readers served so far.\n"
    "\n"
    "Examples:\n"
    "  tail -F /var/log/mail.log | feedlog\n"
    "  feedlog --rate 200 < recorded-trans.log    # a recorded day, replayed\n"
    "\n"
    "Pipes are sockets in the pipe directory, $KORVEL_PIPE_DIR when set; man\n"
    "korvel-pipes tells the default one and who may read and serve a pipe.\n"
    "\n"
    "Exit status: 0 at the end of input, 1 when the pipe cannot be created or\n"
    "served, 2 for a command line it cannot read, 9 after Ctrl+C or an\n"
    "internal error, 128+N after the signal N (143 for SIGTERM), which stops\n"
    "it cleanly, its pipe removed.\n"
    "\n"
    "Full documentation: man feedlog\n";

// KORVEL_VERSION must expand to a quoted string literal, since it is joined to its neighbours at
// compile time; a bare number such as 1.2 would not compile.
constexpr char kVersion[] = "feedlog (Korvel log tools) " KORVEL_VERSION "\n";

// The values are matched by position, so their order has to follow the members of Usage::Texts.
constexpr Usage::Texts kTexts = {"feedlog", kHelp, kVersion};

}  // namespace UsageText
