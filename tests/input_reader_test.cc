// splitlog's InputReader fed by a scripted pipe: the lines NextLine gives for
// a stream, cut into reads in the ways a pipe can cut it.
#include "splitlog/input_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/scripted_pipes.h"

namespace {

using ScriptedPipes::Bytes;
using ScriptedPipes::Failure;
using ScriptedPipes::Read;

struct Cut {
  std::uint32_t taken;  // NextLine's result
  std::string line;     // `line` up to its terminator, or all 128 characters
  int readsSoFar;       // DosRead calls made when the line was given out
};

bool operator==(const Cut& a, const Cut& b) {
  return a.taken == b.taken && a.line == b.line && a.readsSoFar == b.readsSoFar;
}

std::ostream& operator<<(std::ostream& out, const Cut& c) {
  return out << "{" << c.taken << ", \"" << testing::PrintToString(c.line) << "\", after "
             << c.readsSoFar << " reads}";
}

std::string LineText(const InputReader::ReaderState& reader) {
  return std::string(reader.line, strnlen(reader.line, InputReader::kLineSize));
}

// Runs the reader's cutting steps as ReadInput does, to the end of the input.
std::vector<Cut> CutAll(std::vector<Read> reads, int* readsAtEnd = nullptr) {
  ScriptedPipes::Load(std::move(reads));
  static InputReader::ReaderState reader;
  std::memset(&reader, 0x55, sizeof reader);  // the reader must not rely on a cleared state
  reader.input = 1;
  InputReader::FirstRead(reader);
  std::vector<Cut> cuts;
  for (std::uint32_t n = InputReader::NextLine(reader); n > 0; n = InputReader::NextLine(reader))
    cuts.push_back(Cut{n, LineText(reader), ScriptedPipes::ReadsMade()});
  if (readsAtEnd != nullptr) *readsAtEnd = ScriptedPipes::ReadsMade();
  return cuts;
}

std::string Chars(char c, std::size_t n) { return std::string(n, c); }

TEST(InputReader, CutsTheStreamByItsRules) {
  const std::string a300 = Chars('a', 300);
  const std::string b200 = Chars('b', 200);
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::vector<Cut> cuts;
    int readsAtEnd;
  };
  const Case cases[] = {
      {"a whole line",
       {Bytes("2024-05-01 10:00:01 S 250 OK\r\n")},
       {{30, "2024-05-01 10:00:01 S 250 OK\r\n", 1}},
       2},
      {"two lines in one read, no read between them",
       {Bytes("one\r\ntwo\r\n")},
       {{5, "one\r\n", 1}, {5, "two\r\n", 1}},
       2},
      {"CR at the end of one read, LF at the start of the next",
       {Bytes("one\r"), Bytes("\ntwo\r\n")},
       {{5, "one\r\n", 2}, {5, "two\r\n", 2}},
       3},
      {"a 300-character line arriving whole: its first 126 with CR LF, the rest dropped",
       {Bytes(a300 + "\r\nnext\r\n")},
       {{302, Chars('a', 126) + "\r\n", 1}, {6, "next\r\n", 1}},
       2},
      {"200 characters without a line end: 126 with CR LF, 74 wait",
       {Bytes(b200), Bytes("cc\r\n")},
       {{126, Chars('b', 126) + "\r\n", 1}, {78, Chars('b', 74) + "cc\r\n", 2}},
       3},
      {"a long line whose end comes later goes out in pieces of 126",
       {Bytes(a300), Bytes("\r\n")},
       {{126, Chars('a', 126) + "\r\n", 1},
        {126, Chars('a', 126) + "\r\n", 1},
        {50, Chars('a', 48) + "\r\n", 2}},
       3},
      {"a line of exactly 128 characters is whole",
       {Bytes(Chars('x', 126) + "\r\n")},
       {{128, Chars('x', 126) + "\r\n", 1}},
       2},
      {"a line of 129 characters keeps 126 and gets CR LF",
       {Bytes(Chars('x', 127) + "\r\nnext\r\n")},
       {{129, Chars('x', 126) + "\r\n", 1}, {6, "next\r\n", 1}},
       2},
      {"a 1-character tail arrives whole with CR LF", {Bytes("q")}, {{1, "q\r\n", 2}}, 3},
      {"a 2-character tail arrives whole with CR LF", {Bytes("ab")}, {{2, "ab\r\n", 2}}, 3},
      {"a 3-character tail arrives whole with CR LF", {Bytes("xyz")}, {{3, "xyz\r\n", 2}}, 3},
      {"a 6-character tail after a line arrives whole with CR LF",
       {Bytes("one\r\nabcdef")},
       {{5, "one\r\n", 1}, {6, "abcdef\r\n", 2}},
       3},
      {"a 126-character tail arrives whole with CR LF",
       {Bytes(Chars('t', 126))},
       {{126, Chars('t', 126) + "\r\n", 2}},
       3},
      {"a 127-character tail goes out as 126 and then 1",
       {Bytes(Chars('t', 127))},
       {{126, Chars('t', 126) + "\r\n", 2}, {1, "t\r\n", 3}},
       4},
      {"128 characters and the end: a piece of 126, then a tail of 2",
       {Bytes(Chars('u', 128))},
       {{126, Chars('u', 126) + "\r\n", 1}, {2, "uu\r\n", 2}},
       3},
      {"a CR whose LF never comes stays in the tail", {Bytes("abc\r")}, {{4, "abc\r\r\n", 2}}, 3},
      {"a failed first read: NextLine reads again",
       {Failure(), Bytes("one\r\n")},
       {{5, "one\r\n", 2}},
       3},
      {"the end at a line boundary",
       {Bytes("one\r\n"), Bytes("two\r\n")},
       {{5, "one\r\n", 1}, {5, "two\r\n", 2}},
       3},
      {"a lone CR and a lone LF do not end a line",
       {Bytes("a\rb\nc\r\n")},
       {{7, "a\rb\nc\r\n", 1}},
       2},
      {"a failed read in mid-stream gives out the held text, then reading goes on",
       {Bytes("abcdef"), Failure(), Bytes("gh\r\n")},
       {{6, "abcdef\r\n", 2}, {4, "gh\r\n", 3}},
       4},
      {"a read of 0 bytes ends the input even with more to come",
       {Bytes("one\r\n"), Bytes(""), Bytes("two\r\n")},
       {{5, "one\r\n", 1}},
       2},
      {"a NUL ends the line's text, which gets its CR LF there; the rest is dropped",
       {Bytes(std::string("abc\0def\r\nnext\r\n", 15))},
       {{9, "abc\r\n", 1}, {6, "next\r\n", 1}},
       2},
      {"a NUL at the start of a line leaves an empty line",
       {Bytes(std::string("\0xyz\r\nnext\r\n", 12))},
       {{6, "\r\n", 1}, {6, "next\r\n", 1}},
       2},
      {"of two NULs the first ends the text",
       {Bytes(std::string("ab\0c\0d\r\n", 8))},
       {{8, "ab\r\n", 1}},
       2},
      {"a line with a NUL goes at once; the rest is passed over as it comes",
       {Bytes(std::string("abc\0de", 6)), Bytes("f\r\nnext\r\n")},
       {{4, "abc\r\n", 1}, {6, "next\r\n", 2}},
       3},
      {"the rest of a line with a NUL, over many reads",
       {Bytes(std::string("abc\0", 4)), Bytes(Chars('d', 5000)), Bytes("d\r\nnext\r\n")},
       {{4, "abc\r\n", 1}, {6, "next\r\n", 4}},
       5},
      {"the CR LF after a NUL split between reads still ends that line only",
       {Bytes(std::string("ab\0cd\r", 6)), Bytes("\nnext\r\n")},
       {{3, "ab\r\n", 1}, {6, "next\r\n", 2}},
       3},
      {"a NUL in the tail: the rest is dropped with the end of the input",
       {Bytes(std::string("one\r\nab\0cd\r", 11))},
       {{5, "one\r\n", 1}, {3, "ab\r\n", 1}},
       2},
      {"a NUL in the text of an over-long line cuts it there",
       {Bytes(Chars('x', 60) + std::string(1, '\0') + Chars('y', 100) + "\r\nnext\r\n")},
       {{163, Chars('x', 60) + "\r\n", 1}, {6, "next\r\n", 1}},
       2},
      {"a NUL past the first 126 characters of an over-long line is dropped with it",
       {Bytes(Chars('x', 127) + std::string(1, '\0') + "yy\r\nnext\r\n")},
       {{132, Chars('x', 126) + "\r\n", 1}, {6, "next\r\n", 1}},
       2},
      {"a NUL just after 126 characters ends the line there",
       {Bytes(Chars('x', 126) + std::string(1, '\0') + Chars('y', 10)), Bytes("\r\nnext\r\n")},
       {{127, Chars('x', 126) + "\r\n", 1}, {6, "next\r\n", 2}},
       3},
      {"a NUL in the second piece of a long line ends that piece",
       {Bytes(Chars('a', 150) + std::string(1, '\0') + "zz"), Bytes("\r\nnext\r\n")},
       {{126, Chars('a', 126) + "\r\n", 1}, {25, Chars('a', 24) + "\r\n", 1}, {6, "next\r\n", 2}},
       3},
      {"a failed read while the rest of a line is passed over ends the input",
       {Bytes(std::string("ab\0cd", 5)), Failure(), Bytes("\r\nnext\r\n")},
       {{3, "ab\r\n", 1}},
       2},
  };
  for (const Case& c : cases) {
    int readsAtEnd = 0;
    EXPECT_EQ(CutAll(c.reads, &readsAtEnd), c.cuts) << c.name;
    EXPECT_EQ(readsAtEnd, c.readsAtEnd) << c.name;
  }
}

TEST(InputReader, ReadsNoMoreThanTheBufferHolds) {
  // More than 4096 characters of short lines on offer at once: each read
  // asks only for the room left, and every line comes out whole and in order.
  std::string stream;
  for (int i = 0; stream.size() < 5000; ++i) {
    std::string line = "line " + std::to_string(i) + "\r\n";
    stream += line;
  }
  std::vector<Cut> cuts = CutAll({Bytes(stream)});
  std::string joined;
  for (const Cut& cut : cuts) joined += cut.line;
  EXPECT_EQ(joined, stream);
}

// An independent model of the cutting rules, written from how the rules are
// stated for the lines of a stream rather than from the reader's steps: what
// is held is a string, a read appends to it, and a line is taken by the first
// rule that applies.
struct Model {
  std::deque<Read> reads;
  std::string held;
  int readsMade = 0;
  bool dropping = false;  // the rest of a line cut at a NUL is still to come

  // One read for up to `room` bytes: false for a failure or the end.
  bool ReadMore(std::size_t room) {
    ++readsMade;
    if (reads.empty()) return false;
    Read& next = reads.front();
    if (next.fails) {
      reads.pop_front();
      return false;
    }
    std::string got = next.bytes.substr(0, room);
    next.bytes.erase(0, got.size());
    if (next.bytes.empty()) reads.pop_front();
    held += got;
    return !got.empty();
  }

  // The rest of a line cut at a NUL goes, up to and with its CR LF, however
  // many reads that takes; a CR last in what is held may be the start of
  // it, so it waits for the next read. False when the input ends first.
  bool PassOverRest() {
    for (;;) {
      std::size_t end = held.find("\r\n");
      if (end != std::string::npos) {
        held.erase(0, end + 2);
        dropping = false;
        return true;
      }
      held.erase(0, !held.empty() && held.back() == '\r' ? held.size() - 1 : held.size());
      if (!ReadMore(4096 - held.size())) {
        held.clear();
        dropping = false;
        return false;
      }
    }
  }

  std::optional<Cut> Next() {
    if (dropping && !PassOverRest()) return std::nullopt;
    for (;;) {
      // A NUL among the first 127 characters of a line's text ends the text
      // there, and CR LF follows it. With the line's CR LF held, the line is
      // taken whole; without, up to its NUL, and the rest is passed over.
      std::size_t lineEnd = held.find("\r\n");
      std::size_t textEnd = lineEnd == std::string::npos ? held.size() : lineEnd;
      std::size_t nul = held.find('\0');
      if (nul != std::string::npos && nul < textEnd && nul <= 126) {
        std::size_t length = lineEnd == std::string::npos ? nul + 1 : lineEnd + 2;
        Cut cut{static_cast<std::uint32_t>(length), held.substr(0, nul) + "\r\n", readsMade};
        held.erase(0, length);
        dropping = lineEnd == std::string::npos;
        return cut;
      }
      // A line whose CR LF is held: whole when it has at most 128
      // characters, else its first 126 with CR LF and the rest of it dropped.
      std::size_t end = held.find("\r\n");
      if (end != std::string::npos) {
        std::size_t length = end + 2;
        std::string text = length <= 128 ? held.substr(0, length) : held.substr(0, 126) + "\r\n";
        Cut cut{static_cast<std::uint32_t>(length), text, readsMade};
        held.erase(0, length);
        return cut;
      }
      // 128 or more held without a line end: 126 of them with CR LF added.
      if (held.size() >= 128) {
        Cut cut{126, held.substr(0, 126) + "\r\n", readsMade};
        held.erase(0, 126);
        return cut;
      }
      if (ReadMore(4096 - held.size())) continue;
      // The input has ended: what is held goes out with CR LF added, as far
      // as 126 characters of it; nothing held is the end.
      if (held.empty()) return std::nullopt;
      std::size_t length = std::min<std::size_t>(held.size(), 126);
      Cut cut{static_cast<std::uint32_t>(length), held.substr(0, length) + "\r\n", readsMade};
      held.erase(0, length);
      return cut;
    }
  }

  std::vector<Cut> CutAll(std::vector<Read> script) {
    reads.assign(script.begin(), script.end());
    // The reader starts with one read for the whole buffer.
    ReadMore(4096);
    std::vector<Cut> cuts;
    for (std::optional<Cut> cut = Next(); cut; cut = Next()) cuts.push_back(*cut);
    return cuts;
  }
};

// Random text rich in line ends, long runs, lone CRs and LFs and NULs, cut into
// random reads (some larger than the buffer's room), with a failed read now
// and then.
std::vector<Read> RandomScript(std::mt19937& random) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::string stream;
  std::size_t size = std::uniform_int_distribution<std::size_t>(0, 3000)(random);
  while (stream.size() < size) {
    int kind = percent(random);
    if (kind < 15) {
      stream += "\r\n";
    } else if (kind < 18) {
      stream += '\r';
    } else if (kind < 21) {
      stream += '\n';
    } else if (kind < 24) {
      stream += std::string(std::uniform_int_distribution<std::size_t>(100, 400)(random), 'L');
    } else if (kind < 26) {
      stream += '\0';
    } else {
      stream += static_cast<char>('a' + percent(random) % 26);
    }
  }
  std::vector<Read> reads;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (percent(random) < 3) reads.push_back(Failure());
    std::size_t length = percent(random) < 5
                             ? std::uniform_int_distribution<std::size_t>(4000, 6000)(random)
                             : std::uniform_int_distribution<std::size_t>(1, 200)(random);
    reads.push_back(Bytes(stream.substr(at, length)));
    at += length;
  }
  return reads;
}

TEST(InputReader, AgreesWithAModelOfTheRulesOnRandomStreams) {
  for (unsigned seed = 1; seed <= 1500; ++seed) {
    std::mt19937 random(seed);
    std::vector<Read> script = RandomScript(random);
    Model model;
    std::vector<Cut> want = model.CutAll(script);
    int readsAtEnd = 0;
    std::vector<Cut> got = CutAll(script, &readsAtEnd);
    ASSERT_EQ(got, want) << "seed " << seed;
    ASSERT_EQ(readsAtEnd, model.readsMade) << "seed " << seed;
  }
}

}  // namespace
