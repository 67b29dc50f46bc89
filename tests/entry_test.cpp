/*
 * Checks ledger text run through run_pass in memory, comparing both the text it returns and its
 * final balance in cents. The settings come from one helper, so a test states just the column of
 * the bar and whether starred lines alone count. One test feeds a result back in, one runs a table
 * of single lines, and one pushes the sums past 32 bits. No state passes between tests.
 */
#include "ledger/entry.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

using namespace std::string_literals;

RunSettings column(int bar_column, bool starred_only = false) {
  RunSettings settings;
  // Columns count from 1 and the position from 0: column 58 gives 57, so 57 characters stand
  // before the bar.
  settings.sum_position = bar_column - 1;
  settings.starred_only = starred_only;
  return settings;
}

// The usage text's own example comes out as the usage text shows it, and again unchanged.
TEST(Entries, UsageExampleIsAFixedPoint) {
  const std::string ledger =
      "          =0\r\n"
      "  11/20/10 *{0}paper at staples                -32.58    |   -32.58\r\n"
      "  11/20/10 *{0}tech mags @ b&n                 -27.94    |   -60.52\r\n"
      "  11/20/10 *{0}tools @ microcenter             -29.30    |   -89.82\r\n";
  std::string plain =
      "          =0\n"
      "  11/20/10 *{0}paper at staples                -32.58\n"
      "  11/20/10 *{0}tech mags @ b&n                 -27.94\n"
      "  11/20/10 *{0}tools @ microcenter             -29.30\n";
  PassResult first = run_pass(plain, column(58));
  EXPECT_EQ(first.output, ledger);
  // In cents: -3258 - 2794 - 2930 = -8982.
  EXPECT_EQ(first.balance, -8982);
  // The input now has CRLF ends and a sum column. Counting the old sums as amounts, or adding a
  // second column, would break the equality below.
  PassResult again = run_pass(first.output, column(58));
  EXPECT_EQ(again.output, ledger);
  EXPECT_EQ(again.balance, -8982);
}

// Each case starts from a balance of 10.00 and runs one line with the bar in column 16.
TEST(Entries, MarkersAndResets) {
  struct Case {
    std::string line;
    // Text of up to 14 characters is padded to the bar; from 15 on, one blank follows it and the
    // bar moves right.
    std::string output;  // without the line end
    int64_t balance;
    bool starred_only = false;
  } cases[] = {
      // reset lines set the balance and keep no column
      {"a=b", "a=b", 0},
      {"x = 12.34", "x = 12.34", 1234},
      {"=100", "=100", 0},
      {"=-0.50 +3.00", "=-0.50 +3.00", -50},
      {"=5.00    |    99.00", "=5.00", 500},
      {"=\0"s + "12.34", "=\0"s + "12.34", 0},  // a zero byte is not a blank
      {"book =1.00 -2.00", "book =1.00 -2.00", 100, true},
      // markers
      {"a -5.00", "a -5.00        |     5.00", 500},
      {"a +5.00", "a +5.00        |    15.00", 1500},
      {"a -5.00 b +2.00", "a -5.00 b +2.00 |    12.00", 1200},
      {"a +2.00 b +3.00", "a +2.00 b +3.00 |    12.00", 1200},
      {"a +5 b", "a +5 b         |    10.00", 1000},
      {"a +0.-5", "a +0.-5        |     9.95", 995},
      {"a -12.345", "a -12.345      |    -2.34", -234},
      {"a -10.00     |     3.00", "a -10.00       |     0.00", 0},
      {"a +1.00 -0.50!", "a +1.00 -0.50! |    11.00", 1100},
      {"a long line of text -1.00", "a long line of text -1.00 |     9.00", 900},
      {"nul\0 -1.00"s, "nul\0 -1.00     |     9.00"s, 900},
      // not markers
      {"-5.00 x", "-5.00 x", 1000},
      {"a\t-5.00", "a\t-5.00", 1000},
      {"a - 5.00", "a - 5.00", 1000},
      {"a -", "a -", 1000},
      {"a+5.00", "a+5.00", 1000},
      {"a -x5.00", "a -x5.00", 1000},
      // starred only
      {"book -12.00", "book -12.00", 1000, true},
      {"*book -2.00", "*book -2.00    |     8.00", 800, true},
      {"book -2.00 *", "book -2.00 *   |     8.00", 800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    // Starting at 10.00 tells an ignored line (1000) from a reset to zero (0). With several
    // markers the last valid one counts: "a -5.00 b +2.00" gives 1000 + 200 = 1200.
    PassResult result = run_pass("=10.00\n" + c.line + "\n", column(16, c.starred_only));
    EXPECT_EQ(result.output, "=10.00\r\n" + c.output + "\r\n");
    EXPECT_EQ(result.balance, c.balance);
  }
}

TEST(Entries, SumsBeyondThirtyTwoBits) {
  // In cents: 2147483647, the largest 32-bit value, plus 1, then minus 4294967296, which is 2^32
  // and would wrap to 0 in 32 bits.
  PassResult result = run_pass("=21474836.47\nx +0.01\nx -42949672.96\n", column(16));
  EXPECT_EQ(result.output,
            "=21474836.47\r\n"
            "x +0.01        | 21474836.48\r\n"
            "x -42949672.96 | -21474836.48\r\n");
  EXPECT_EQ(result.balance, -2147483648);
}

}  // namespace
