/*
 * Reads the option words at the front of a command line and either stores their values or ends the
 * process with a text and a status. The state travels in one OptionReader, which StartReading must
 * fill first: ReadOption classifies the next word and moves `next` on, without output. NextOption
 * sits above it and lets only an option of the program's table or the end of the options return;
 * the other outcomes write and exit. ReadOptions loops over NextOption and stores through the
 * table's targets, checking numbers on the way. Refusals meet in UsageError, so they share one
 * layout and status.
 */
#include "platform/usage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/internal.h"

namespace {

constexpr int kUsageStatus = 2;

void ReportPiece(const char* text, std::size_t length) { Console::Report(text, length); }
void ReportPiece(const char* text) { ReportPiece(text, std::strlen(text)); }

// A text that could not be written (a full disk, a closed pipe) is a failure,
// as in the GNU tools, not a success with nothing to show.
[[noreturn]] void Answer(const char* program, const char* text) {
  if (Console::WriteStandard(STDOUT_FILENO, text, std::strlen(text), Console::Priority::kInfo))
    std::exit(0);
  // The reason is fetched before anything is reported, because those writes may change errno.
  const char* reason = std::strerror(errno);
  ReportPiece(program);
  ReportPiece(": write error: ");
  ReportPiece(reason);
  ReportPiece("\n");
  std::exit(1);
}

// The option of `reader` named by the first `length` characters of `word`.
bool FindOption(Usage::OptionReader& reader, const char* word, std::size_t length) {
  for (std::size_t i = 0; i < reader.optionCount; ++i) {
    const char* name = reader.options[i].name;
    // Both tests are needed: the length keeps "--ra" from matching "--rate", and the bounded
    // compare stops before a "=value" that is still part of the word.
    if (std::strlen(name) == length && std::strncmp(name, word, length) == 0) {
      reader.index = i;
      return true;
    }
  }
  return false;
}

// The option of `reader` whose short form is the whole of `word`, or its
// start for one that takes a value, which then follows in the same word
// ("-n20"): `attached` points at it, and is nullptr otherwise.
bool FindShortOption(Usage::OptionReader& reader, const char* word, const char*& attached) {
  attached = nullptr;
  for (std::size_t i = 0; i < reader.optionCount; ++i) {
    const Usage::Option& option = reader.options[i];
    const char* name = option.shortName;
    if (name == nullptr) continue;
    std::size_t length = std::strlen(name);
    bool whole = std::strcmp(name, word) == 0;
    // The first entry that fits wins, so table order matters if one short form begins another. For
    // "-n20" and a value-taking "-n", `length` is 2 and `attached` points at "20".
    if (whole || (option.wants != nullptr && std::strncmp(name, word, length) == 0)) {
      reader.index = i;
      if (!whole) attached = word + length;
      return true;
    }
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Is(const char* word, std::size_t length, const char* name) {
  return std::strlen(name) == length && std::strncmp(word, name, length) == 0;
}

}  // namespace

namespace Usage {

OptionReader StartReading(int argc, char** argv, const Option* options, std::size_t optionCount) {
  return OptionReader{argc, argv, options, optionCount, 1, nullptr, 0, nullptr};
}

Found ReadOption(OptionReader& reader) {
  while (reader.next < reader.argc && reader.argv[reader.next][0] == '\0') ++reader.next;
  if (reader.next >= reader.argc) return Found::kEnd;
  const char* word = reader.argv[reader.next];
  reader.word = word;
  // `next` has not moved yet, so this word is left for the caller as the first one after the
  // options; "--" below is stepped over instead.
  if (word[0] != '-' || word[1] == '\0') return Found::kEnd;
  ++reader.next;
  if (std::strcmp(word, "--") == 0) return Found::kEnd;

  // Only long names are split, at the first '=': "--rate=2=3" gives the name "--rate" and the
  // value "2=3", while "-n=20" has the attached value "=20".
  const char* equals = word[1] == '-' ? std::strchr(word, '=') : nullptr;
  std::size_t length =
      equals != nullptr ? static_cast<std::size_t>(equals - word) : std::strlen(word);
  bool help = Is(word, length, "--help") || std::strcmp(word, "-h") == 0;
  bool version = Is(word, length, "--version") || std::strcmp(word, "-V") == 0;
  // The two standard answers are tested before the table, so an entry of the same name would never
  // be reached.
  if (help || version) {
    if (equals != nullptr) return Found::kValueGiven;
    return help ? Found::kHelp : Found::kVersion;
  }
  const char* attached = nullptr;
  bool found =
      word[1] == '-' ? FindOption(reader, word, length) : FindShortOption(reader, word, attached);
  if (!found) return Found::kUnknown;

  const Option& option = reader.options[reader.index];
  // The reader is reused from word to word; without this an option that takes no value would show
  // the previous option's.
  reader.value = nullptr;
  if (option.wants == nullptr) return equals != nullptr ? Found::kValueGiven : Found::kOption;
  if (attached != nullptr) {
    reader.value = attached;
  } else if (equals != nullptr) {
    // "--rate=" yields an empty value, not kNoValue.
    reader.value = equals + 1;
  } else if (reader.next < reader.argc) {
    // The following word is taken whatever it looks like, so in "--rate --help" the value is
    // "--help".
    reader.value = reader.argv[reader.next++];
  } else {
    return Found::kNoValue;
  }
  return Found::kOption;
}

bool NextOption(OptionReader& reader, const Texts& texts) {
  const char* program = texts.program;
  // Answer and UsageError do not return, so no case runs into the next.
  switch (ReadOption(reader)) {
    case Found::kOption:
      return true;
    case Found::kEnd:
      return false;
    case Found::kHelp:
      Answer(program, texts.help);
    case Found::kVersion:
      Answer(program, texts.version);
    case Found::kUnknown:
      UsageError(texts, "unknown option '%s'", reader.word);
    case Found::kNoValue: {
      const Option& option = reader.options[reader.index];
      char what[256];
      // The doubled percent sign leaves a "%s" in `what`, which UsageError then replaces with the
      // option's name.
      std::snprintf(what, sizeof what, "%%s wants %s", option.wants);
      UsageError(texts, what, option.name);
    }
    case Found::kValueGiven: {
      char name[256];
      std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::strcspn(reader.word, "=")),
                    reader.word);
      UsageError(texts, "'%s' takes no value", name);
    }
  }
  return false;
}

bool ReadCount(const char* value, unsigned long least, unsigned long most, unsigned long& count) {
  // strtoul would skip leading blanks and accept a sign, even turning "-1" into a huge number, so
  // the first character must be a digit.
  if (*value < '0' || *value > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long number = std::strtoul(value, &end, 10);
  // errno catches a number too large for unsigned long, and `end` catches trailing text such as
  // "20x". `count` is left untouched on failure.
  if (errno != 0 || *end != '\0' || number < least || number > most) return false;
  count = number;
  return true;
}

// Signs, exponents, "inf" and "nan", which a library conversion would take,
// are no number a user means.
bool ReadDecimal(const char* value, double least, double& decimal) {
  double number = 0;
  bool digits = false;
  const char* at = value;
  for (; IsDigit(*at); ++at, digits = true) number = number * 10 + (*at - '0');
  if (*at == '.') {
    double scale = 1;
    // `scale` shrinks before each use: "2.25" becomes 2 + 2 * 0.1 + 5 * 0.01.
    for (++at; IsDigit(*at); ++at, digits = true) number += (*at - '0') * (scale /= 10);
  }
  // `digits` refuses an empty value and a lone ".", while "5." and ".5" pass.
  if (!digits || *at != '\0' || number < least) return false;
  decimal = number;
  return true;
}

// The target keeps the variable's address, so the variable must outlive the reading of the
// options.
Target Flag(bool& flag) {
  Target target;
  target.flag = &flag;
  return target;
}

// The bounds are held as doubles, which represent every 32-bit whole number exactly, so
// ReadOptions gets them back unchanged.
Target Count(std::uint32_t& count, std::uint32_t least, std::uint32_t most) {
  Target target;
  target.count = &count;
  target.least = least;
  target.most = most;
  return target;
}

Target Decimal(double& decimal, double least) {
  Target target;
  target.decimal = &decimal;
  target.least = least;
  return target;
}

// Builds the same target as Decimal; ReadOptions tells the two apart by whether the option came
// with a value.
Target DecimalValue(double& decimal, double value) { return Decimal(decimal, value); }

Target Text(const char*& text) {
  Target target;
  target.text = &text;
  return target;
}

int ReadOptions(int argc, char** argv, const Option* options, std::size_t optionCount,
                const Texts& texts) {
  OptionReader reader = StartReading(argc, argv, options, optionCount);
  // Targets are written as the words are read, so a later option overwrites an earlier one. A
  // count target belongs only on an option with `wants` set, since ReadCount dereferences the
  // value.
  while (NextOption(reader, texts)) {
    const Option& option = options[reader.index];
    const Target& target = option.target;
    const char* value = reader.value;
    if (target.flag != nullptr) *target.flag = true;
    if (target.text != nullptr) *target.text = value;
    if (target.decimal != nullptr && value == nullptr) *target.decimal = target.least;
    if (target.count != nullptr) {
      unsigned long least = static_cast<unsigned long>(target.least);
      unsigned long most = static_cast<unsigned long>(target.most);
      unsigned long count = 0;
      if (!ReadCount(value, least, most, count)) {
        char what[256];
        std::snprintf(what, sizeof what, "%s takes a number from %lu to %lu, not '%%s'",
                      option.name, least, most);
        UsageError(texts, what, value);
      }
      *target.count = static_cast<std::uint32_t>(count);
    }
    if (target.decimal != nullptr && value != nullptr &&
        !ReadDecimal(value, target.least, *target.decimal)) {
      char what[256];
      std::snprintf(what, sizeof what, "%s takes %s, %g or more, not '%%s'", option.name,
                    option.wants, target.least);
      UsageError(texts, what, value);
    }
  }
  return reader.next;
}

// The usage line at the start of `help`, with the indented lines that go
// on with it, without the last line end.
std::size_t UsageLength(const char* help) {
  std::size_t length = std::strcspn(help, "\n");
  // Testing for the line end first keeps the look at the next character inside the string. In
  // "Usage: a\n  b\nText" the second line is included and "Text" is not.
  while (help[length] == '\n' && help[length + 1] == ' ')
    length += 1 + std::strcspn(help + length + 1, "\n");
  return length;
}

void UsageError(const Texts& texts, const char* what, const char* word) {
  ReportPiece(texts.program);
  ReportPiece(": ");
  // The word is put in by hand, not through a format call, so percent signs in what the user typed
  // are printed as they stand.
  const char* place = std::strstr(what, "%s");
  if (place != nullptr) {
    ReportPiece(what, static_cast<std::size_t>(place - what));
    ReportPiece(word);
    ReportPiece(place + 2);
  } else {
    ReportPiece(what);
  }
  ReportPiece("\n");
  ReportPiece(texts.help, UsageLength(texts.help));
  ReportPiece("\nTry '");
  ReportPiece(texts.program);
  ReportPiece(" --help' for more information.\n");
  std::exit(kUsageStatus);
}

int ReadStandardOptions(int argc, char** argv, const Texts& texts) {
  // With a count of 0 the lookups never touch the null table, so any dashed word but the standard
  // ones is refused as unknown.
  return ReadOptions(argc, argv, nullptr, 0, texts);
}

}  // namespace Usage
