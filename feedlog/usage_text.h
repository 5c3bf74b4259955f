#pragma once

// feedlog's answers to --help and --version (platform/usage.h). The version
// is the project's, handed in by the build as KORVEL_VERSION.
namespace UsageText {

constexpr char kHelp[] =
    "Usage: feedlog [PIPE-NAME]\n"
    "Serve a Korvel log pipe and feed it standard input, as the mail server\n"
    "would.\n"
    "\n"
    "Creates the pipe PIPE-NAME (default KorvelTransLog), waits for a reader,\n"
    "and passes standard input on to it unchanged, as it arrives. When the\n"
    "reader leaves, waits for the next one. Ends at the end of standard input.\n"
    "The log's lines end in CR LF, as the mail server writes them.\n"
    "\n"
    "  PIPE-NAME      the pipe to serve\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Examples:\n"
    "  tail -F trans.log | feedlog\n"
    "  tail -F mail.log | sed -u 's/$/\\r/' | feedlog   # LF line ends made CR LF\n"
    "\n"
    "Pipes are sockets in the pipe directory: $KORVEL_PIPE_DIR when set, else\n"
    "$XDG_RUNTIME_DIR/korvel, else /tmp/korvel-UID.\n"
    "\n"
    "Exit status: 0 at the end of input, 1 when the pipe cannot be created or\n"
    "served, 9 after Ctrl+C or an internal error.\n"
    "\n"
    "Full documentation: man feedlog\n";

constexpr char kVersion[] = "feedlog (Korvel log tools) " KORVEL_VERSION "\n";

}  // namespace UsageText
