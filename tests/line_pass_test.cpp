#include "ledger/line_pass.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.balance, 66667);
}

TEST(CutBar, OnlyWhiteSpaceBeforeTheBarCuts) {
  auto cut = [](std::string text) {
    Line line{text.data(), text.size()};
    cut_bar(line);
    return std::string(line.text, line.size);
  };
  EXPECT_EQ(cut("abc  | 1"), "abc");
  EXPECT_EQ(cut("abc| 1"), "abc' 1");
  EXPECT_EQ(cut("| 1"), "' 1");
  EXPECT_EQ(cut(" | 1"), "");
  EXPECT_EQ(cut("no bar  "), "no bar  ");
}

}  // namespace
