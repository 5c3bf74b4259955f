#pragma once

// The two options that every GNU-style program answers: each program's main()
// calls this before anything else. When the first argument is exactly
// "--help" or "--version", the matching text goes to standard output as it
// stands (LF line ends, not the console's CR LF) and the process ends with
// status 0, or with status 1 and a message on standard error when the text
// cannot be written. Otherwise it returns and changes nothing, so the
// program reads its command line exactly as it would without this call.
namespace Usage {
void AnswerStandardOptions(int argc, char** argv, const char* help, const char* version);
}  // namespace Usage
