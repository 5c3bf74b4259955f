#pragma once
#include <cstddef>

// The command line's options, read alike by every program. Options come
// first, each a word that begins with "-": "--name", "--name value" or
// "--name=value" for one that takes a value. "--" ends them, and so does the
// first word that is not an option (a lone "-" is none); the program reads
// the rest of the command line as it would without options. Empty words
// among the options are passed over, as the argument text drops them.
//
// Every program answers "--help" (or "-h") and "--version" (or "-V"): the
// text goes to standard output as it stands (LF line ends, not the console's
// CR LF) and the process ends with status 0, or with status 1 and a message
// on standard error when the text cannot be written. An option the program
// does not know, or a value missing or given where none is taken, ends it
// with status 2: what is wrong, the usage line (the first line of the help)
// and a hint, on standard error, before anything else is done.
namespace Usage {

// A program's name, as its messages give it, and its two answers.
struct Texts {
  const char* program;
  const char* help;
  const char* version;
};

// An option of a program's own: its name with its dashes ("--rate"), and
// for one that takes a value what the value is, for the message when it is
// missing ("a number of lines a second"); nullptr for one that takes none.
struct Option {
  const char* name;
  const char* wants;
};

// What the next word of the options was.
enum class Found {
  kOption,      // one of the program's own: `index` and `value` say which
  kEnd,         // the options have ended; `next` is the first word after them
  kHelp,        // --help or -h
  kVersion,     // --version or -V
  kUnknown,     // no option of the program's: `word` says which
  kNoValue,     // an option that takes a value came last
  kValueGiven,  // "--name=value" for an option that takes none
};

struct OptionReader {
  int argc;
  char** argv;
  const Option* options;
  std::size_t optionCount;
  int next;           // the word to read next
  const char* word;   // the word last read
  std::size_t index;  // kOption: the option's place in `options`
  const char* value;  // kOption: its value, nullptr for one that takes none
};

// A reader from the first word after the program's name.
OptionReader StartReading(int argc, char** argv, const Option* options, std::size_t optionCount);

// Reads the next option; nothing is written and nothing ends here.
Found ReadOption(OptionReader& reader);

// For the programs: the next option of their own, true; false once the
// options have ended. The rest is answered or refused as said above.
bool NextOption(OptionReader& reader, const Texts& texts);

// A command line that cannot be read: "<program>: " and `what`, with `word`
// put in place of its one %s, then the usage line and the hint; status 2.
[[noreturn]] void UsageError(const Texts& texts, const char* what, const char* word);

// For a program with no options of its own besides the two answers: reads
// them all and returns the place in argv of the first word after them.
int ReadStandardOptions(int argc, char** argv, const Texts& texts);

}  // namespace Usage
