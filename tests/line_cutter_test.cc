// The line cutter of splitlog's reader, fed by a scripted pipe: what lines
// NextLine gives for a stream, cut into reads in the ways a pipe can cut it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "splitlog/input_reader.h"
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

TEST(LineCutter, CutsTheStreamByItsRules) {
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
  };
  for (const Case& c : cases) {
    int readsAtEnd = 0;
    EXPECT_EQ(CutAll(c.reads, &readsAtEnd), c.cuts) << c.name;
    EXPECT_EQ(readsAtEnd, c.readsAtEnd) << c.name;
  }
}

TEST(LineCutter, ReadsNoMoreThanTheBufferHolds) {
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

  std::optional<Cut> Next() {
    for (;;) {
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

// Random text rich in line ends, long runs and lone CRs and LFs, cut into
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

TEST(LineCutter, AgreesWithAModelOfTheRulesOnRandomStreams) {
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
