#pragma once
#include <cstddef>
#include <cstdint>

// The command line's options, read alike by every program:
// - options come first: "--name" (or its short form), and "--name value"
//   or "--name=value" for one that takes a value, and a short form
//   "-n value" or "-n20" (no bundling: "-qn20" is no option); empty words
//   among them are passed over;
// - "--", or the first word that is no option (a lone "-" is none), ends
//   them, and the rest is read as it would be without options;
// - "--help" ("-h") and "--version" ("-V") write their text as it stands (LF
//   line ends) and end with 0, or 1 and a message when it cannot be written;
// - an unknown option, or a value missing or given where none is taken, ends
//   with 2: what is wrong, the usage line and a hint, on standard error
//   (errors to the journal, as is a help text that cannot be written).
namespace Usage {

// A program's name, as its messages give it, and its two answers.
struct Texts {
  const char* program;
  const char* help;
  const char* version;
};

// What an option sets when it is given, made by Flag, Count, Decimal,
// DecimalValue or Text below: one of the pointers, and the range of a number.
struct Target {
  bool* flag = nullptr;            // true
  std::uint32_t* count = nullptr;  // the value, a whole number from `least` to `most`
  // The value, a decimal number `least` or more; for an option that takes no
  // value, `least` itself.
  double* decimal = nullptr;
  const char** text = nullptr;  // the value as it stands
  double least = 0;
  double most = 0;
};

// An option of a program's own: its name with its dashes ("--rate"), and
// for one that takes a value what the value is, for the message when it is
// missing ("a number of lines a second"); nullptr for one that takes none.
// An option may have a short form too ("-q", "-n"): a word of its own, or
// for one that takes a value the start of a word that goes on with it.
// ReadOptions sets its `target`; ReadOption leaves that to its caller.
struct Option {
  const char* name;
  const char* wants;
  const char* shortName = nullptr;
  Target target = {};
};

Target Flag(bool& flag);
Target Count(std::uint32_t& count, std::uint32_t least, std::uint32_t most);
Target Decimal(double& decimal, double least);
Target DecimalValue(double& decimal, double value);
Target Text(const char*& text);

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

// An option's value that is a whole number from `least` to `most`, written
// in decimal digits alone: true and the number; false for anything else.
bool ReadCount(const char* value, unsigned long least, unsigned long most, unsigned long& count);

// A decimal number, digits with an optional fraction ("20", "2.5", ".5"),
// `least` or more: true and the number; false for anything else.
bool ReadDecimal(const char* value, double least, double& decimal);

// Reads the options of the program's table to their end, setting the target
// of each one given, the last one given of a target counting, and returns
// the place in argv of the first word after them. Besides the refusals of
// NextOption, a number out of its range or no number ends with 2:
// "<name> takes a number from <least> to <most>, not '<value>'" for a count,
// "<name> takes <wants>, <least> or more, not '<value>'" for a decimal.
int ReadOptions(int argc, char** argv, const Option* options, std::size_t optionCount,
                const Texts& texts);
template <std::size_t kCount>
int ReadOptions(int argc, char** argv, const Option (&options)[kCount], const Texts& texts) {
  return ReadOptions(argc, argv, options, kCount, texts);
}

// A command line that cannot be read: "<program>: " and `what`, with `word`
// put in place of its one %s, then the usage line and the hint; status 2.
[[noreturn]] void UsageError(const Texts& texts, const char* what, const char* word);

// For a program with no options of its own besides the two answers: reads
// them all and returns the place in argv of the first word after them.
int ReadStandardOptions(int argc, char** argv, const Texts& texts);

}  // namespace Usage
