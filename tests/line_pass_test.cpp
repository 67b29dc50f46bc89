#include "ledger/line_pass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "ledger/block_scan.h"
#include "support.h"

namespace {

using namespace std::string_literals;

// Lines without an entry: what the pass does to the bytes themselves.
TEST(LinePass, BytesAndOldColumns) {
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      // line ends
      {"", ""},
      {"\n", "\r\n"},
      {"abc", "abc\r\n"},
      {"abc\nlast", "abc\r\nlast\r\n"},
      {"abc\r\n", "abc\r\n"},
      {"a\rb\n", "ab\r\n"},
      {"\r\r\n\r", "\r\n"},
      {"trailing  \t\n", "trailing  \t\r\n"},
      // Ctrl-Z ends the input
      {"one\ntwo\x1Athree\nfour\n", "one\r\ntwo\r\n"},
      {"\x1A"
       "abc\n",
       ""},
      {"one\n\x1A", "one\r\n"},
      // old balance columns
      {"abc   |   -32.58\n", "abc\r\n"},
      {"abc|x\n", "abc'x\r\n"},
      {"|x\n", "'x\r\n"},
      {"   | 12.00\n", "\r\n"},
      {"a | b | c\n", "a\r\n"},
      {"a\t\v\f|x\n", "a\r\n"},
      {"a\r |x\r\n", "a\r\n"},
      // a zero byte is an ordinary byte and is kept
      {"a\0b | 1\n"s, "a\0b\r\n"s},
      {"\0\0\n"s, "\0\0\r\n"s},
      {"x\0|y\n"s, "x\0'y\r\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(run_pass(c.input).output, c.output);
  }
}

// A line is never cut, however long; the buffers grow to hold it.
TEST(LinePass, LongLinesStayWhole) {
  for (size_t length : {998u, 999u, 1000u, 5000u, (1u << 20) - 1, 3u << 20}) {
    SCOPED_TRACE(length);
    std::string line(length, 'x');
    for (size_t i = 0; i < length; i += 97) line[i] = ' ';
    std::string summed = line + " -1.00";
    PassResult result = run_pass("first\n" + line + "\n" + summed + "\r\nlast");
    std::string column = " |    -1.00";
    EXPECT_EQ(result.output, "first\r\n" + line + "\r\n" + summed + column + "\r\nlast\r\n");
  }
}

// Many short lines cross the block boundaries of reading and writing.
// Where two long texts first differ, a few bytes of each from there; empty when they are the
// same. A failure prints this, not megabytes.
std::string first_difference(const std::string& want, const std::string& got) {
  if (want == got) return "";
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  return "at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + ": want \"" +
         want.substr(at, 40) + "\", got \"" + got.substr(at, 40) + "\" (" +
         std::to_string(got.size()) + " bytes)";
}

TEST(LinePass, ManyLinesAcrossBlocks) {
  std::string input;
  std::string expected;
  RunSettings settings;
  settings.sum_position = 19;
  for (int i = 0; i < 200000; ++i) {
    std::string text = "line " + std::to_string(i);
    if (i % 3 == 0) {
      input += text + " +0.01\r\n";
      std::string line = text + " +0.01";
      char column[32];
      int cents = i / 3 + 1;
      snprintf(column, sizeof column, "| %5d.%02d", cents / 100, cents % 100);
      expected += line + std::string(line.size() + 1 < 19 ? 19 - line.size() : 1, ' ') + column;
    } else {
      input += text + "   | old\n";
      expected += text;
    }
    expected += "\r\n";
  }
  PassResult result = run_pass(input, settings);
  EXPECT_EQ(first_difference(expected, result.output), "");
  EXPECT_EQ(result.balance, 66667);
}

// One pass over a line finds its end, strips its old column and records its marks.
TEST(ScanLine, Table) {
  struct Case {
    std::string text;
    std::string content;
    bool found;              // a line feed ends the line
    int reset, plus, minus;  // offsets of the marks, -1 for none
  } cases[] = {
      {"abc\nnext", "abc", true, -1, -1, -1},
      {"=5 +1\n", "=5 +1", true, 1, 4, -1},
      {"+1 -2\n", "+1 -2", true, -1, -1, 4},
      {"abc", "abc", false, -1, -1, -1},
      {"abc  | 1 +2\n", "abc", true, -1, -1, -1},
      {"abc| 1 +2\n", "abc' 1 +2", true, -1, 8, -1},
      {"a -1 | =2\n", "a -1", true, -1, -1, 3},
      {"a|b | =2\n", "a'b | =2", true, 7, -1, -1},
      {"a=1 =2 |3\n", "a=1 =2", true, 2, -1, -1},
      {"x = 1 +2 | 3\n", "x = 1 +2", true, 3, 7, -1},
      {"a -1 +2 =3\n", "a -1 +2 =3", true, 9, 6, 3},
      {"a+1 +x +2 -3 +4\n", "a+1 +x +2 -3 +4", true, -1, 8, 11},
      {"a +\n", "a +", true, -1, -1, -1},
      {"+1 -2", "+1 -2", false, -1, -1, 4},
      // past sixteen bytes, where the bytes are looked at in blocks
      {"0123456789abcdef -1 * +2 0123456789abcdef +3\n",
       "0123456789abcdef -1 * +2 0123456789abcdef +3", true, -1, 23, 18},
      {"0123456789abcdef0123456789abcdef=\n", "0123456789abcdef0123456789abcdef=", true, 33, -1,
       -1},
      {"0123456789abcdef0123456789abcdef   |x\n", "0123456789abcdef0123456789abcdef", true, -1, -1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string bytes = c.text + std::string(32, '\0');
    Line line{bytes.data(), 0};
    LineScan scan;
    EXPECT_EQ(scan_line(line, bytes.data() + c.text.size(), scan), c.found);
    EXPECT_EQ(std::string(line.text, line.size), c.content);
    auto offset = [&](const char* at) {
      return at == nullptr ? -1 : static_cast<int>(at - line.text);
    };
    EXPECT_EQ(offset(scan.marks.reset), c.reset);
    EXPECT_EQ(offset(scan.marks.plus), c.plus);
    EXPECT_EQ(offset(scan.marks.minus), c.minus);
  }
}

// A line that the end of a read block splits is handled as a whole: only its first bar counts.
TEST(LinePass, LineAcrossTheReadBlock) {
  const size_t block = 1 << 20;
  for (size_t before : {1u, 2u, 3u, 5u, 9u}) {
    SCOPED_TRACE(before);
    std::string first(block - before - 1, 'x');
    PassResult result = run_pass(first + "\na|b   | c -1.00\nd -2.00   | 5\n");
    ASSERT_EQ(result.output.substr(0, first.size() + 2), first + "\r\n");
    EXPECT_EQ(result.output.substr(first.size() + 2), "a'b   | c -1.00" + std::string(64, ' ') +
                                                          "|    -1.00\r\n" + "d -2.00" +
                                                          std::string(72, ' ') + "|    -3.00\r\n");
  }
}

// Nothing after a Ctrl-Z is read, however many read blocks follow it.
TEST(LinePass, CtrlZBeforeManyBlocks) {
  std::string rest;
  while (rest.size() < (3u << 20)) rest += "x +1.00\n";
  PassResult result = run_pass("=1.00\none -0.50\x1A" + rest);
  EXPECT_EQ(result.output, "=1.00\r\none -0.50" + std::string(70, ' ') + "|     0.50\r\n");
  EXPECT_EQ(result.balance, 50);
}

// Every way of looking at the bytes meets the faults in the order of the lines: an amount out of
// range before a Ctrl-Z that has text after it is the fault named, in place as with another
// output; a Ctrl-Z first ends the input, so that only an update in place is refused.
TEST(BlockPaths, FirstFaultInTheFileIsNamed) {
  std::string lines;  // enough for a block of every width before the faults
  for (int i = 0; i < 100; ++i) lines += "x +1.00\n";
  const std::string too_much = "b +92233720368547758.08";
  std::string line_ends;
  for (int i = 0; i < 600000; ++i) line_ends += "\r\n";  // past the first read block
  const std::string amount = "^amount out of range on line 101\\.$";
  // The ledger's name is the scratch file's, which differs from system to system.
  const std::string ctrl_z = "book.* has text after a Ctrl-Z on line 101; mivo reads no further";
  const struct Case {
    const char* name;
    std::string ledger;
    std::string in_place;  // what the update in place ends with
    bool other_refused;    // whether a run with another output ends so too
  } cases[] = {
      {"the amount first", lines + too_much + "\n\x1alate\n", amount, true},
      {"the amount in the Ctrl-Z's line", lines + too_much + "\x1alate\n", amount, true},
      {"the amount first, line ends after the Ctrl-Z",
       lines + too_much + "\n\x1a" + line_ends + "late\n", amount, true},
      {"the Ctrl-Z first", lines + "\x1alate\n" + too_much + "\n", ctrl_z, false},
      {"the Ctrl-Z first, line ends after it", lines + "\x1a" + line_ends + too_much + "\n", ctrl_z,
       false},
  };
  std::string written;
  for (int i = 1; i <= 100; ++i) {
    char column[24];
    snprintf(column, sizeof column, "| %5d.00\r\n", i);
    written += "x +1.00" + std::string(72, ' ') + column;
  }
  for (size_t path = 0; path < block_path_count(); ++path) {
    use_block_path(path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(block_path(path).name) + ", " + c.name);
      EXPECT_EXIT(run_pass_in_place(c.ledger), ::testing::ExitedWithCode(3), c.in_place);
      if (c.other_refused) {
        EXPECT_EXIT(run_pass(c.ledger), ::testing::ExitedWithCode(3), amount);
      } else {
        EXPECT_EQ(run_pass(c.ledger).output, written);
      }
    }
  }
  use_block_path(block_path_count() - 1);
}

// Closing an output delivers what its buffer holds, down to a single byte.
TEST(TextStream, LastFlushOfOneByte) {
  const std::string path = scratch_name("one-byte");
  TextStream out;
  open_file(out, path.c_str(), 'w');
  write_bytes(out, "x", 1);
  close_file(out);
  EXPECT_EQ(read_bytes(path), "x");
  std::remove(path.c_str());
}

// Every path's reader of entry amounts reads what the general reader does, on a line's text
// that ends before a line feed, whatever follows that.
TEST(BlockPaths, ReadAmountsAsTheGeneralReader) {
  const char alphabet[] = "0123456789012345678901234567.....+- \n|x";
  std::mt19937 random(20101121);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::uniform_int_distribution<int> length(0, 20);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += alphabet[pick(random)];
    for (size_t end = 0; end <= text.size(); ++end) {
      std::string padded = text.substr(0, end) + "\n" + std::string(15, '7');
      Amount general = read_amount(text.data(), text.data() + end);
      for (size_t path = 0; path < block_path_count(); ++path) {
        Amount fast = block_path(path).read_amount(padded.data(), padded.data() + end);
        ASSERT_EQ(fast.cents, general.cents) << block_path(path).name << " " << text << " " << end;
        ASSERT_EQ(fast.in_range, general.in_range) << block_path(path).name << " " << text;
      }
    }
  }
}

// Every way of looking at the bytes that this processor has (32 at a time, 16, one) gives the
// same output as the reference, which reads every line the long way, on ledgers that hold
// every byte that matters at every place in a block.
TEST(BlockPaths, AgreeWithTheReference) {
  std::vector<std::string> ledgers = {make_ledger(300000, 7), make_ledger(5000, 8)};
  std::string tricky;
  for (int shift = 0; shift < 40; ++shift)
    tricky += std::string(static_cast<size_t>(shift), 'x') + " a -1.25 b +0.50 = c\t|d\n" +
              std::string(static_cast<size_t>(shift), ' ') +
              "e|f -2.00  |  g\r\n=3.00\n* -1.00|\n" + std::string(1, '\0') + " -4.00\n" +
              "h +1.00 =2.50 -3 | =9\n=-1.25|i +2.00\nj = \t| 5\n=7.00 +1.00\n";
  ledgers.push_back(tricky);
  ledgers.push_back(tricky.substr(0, tricky.size() - 3));  // no line feed at the end
  RunSettings starred;
  starred.starred_only = true;
  starred.sum_position = 20;
  for (const RunSettings& settings : {RunSettings(), starred}) {
    for (const std::string& ledger : ledgers) {
      use_block_path(0);
      const PassResult plain = run_pass(ledger, settings);
      for (size_t path = 1; path < block_path_count(); ++path) {
        use_block_path(path);
        const PassResult wide = run_pass(ledger, settings);
        EXPECT_EQ(wide.output, plain.output) << block_path(path).name;
        EXPECT_EQ(wide.balance, plain.balance) << block_path(path).name;
      }
      use_block_path(block_path_count() - 1);
    }
  }
}

}  // namespace
