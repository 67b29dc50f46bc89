#include "ledger/amount.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

int64_t cents_of(const std::string& text) {
  Amount amount = read_amount(text.data(), text.data() + text.size());
  EXPECT_TRUE(amount.in_range) << text;
  return amount.cents;
}

std::string column_of(int64_t balance) {
  char out[figure_text_max];
  return std::string(out, write_balance_column(out, balance));
}

TEST(ReadAmount, Table) {
  struct Case {
    const char* text;
    int64_t cents;
  } cases[] = {
      // plain amounts and signs
      {"32.58", 3258},
      {"0.07", 7},
      {"+32.58", 3258},
      {"-32.58", -3258},
      {"-0.50", -50},
      {"9999.99", 999999},
      // leading blanks, control bytes included, and white space around the point
      {"  12.34", 1234},
      {"\t\x01\x1f 12.34", 1234},
      {"32. 58", 3258},
      {"32 .58", 0},
      // one and three cents digits
      {"32.5", 3205},
      {"32.589", 3258},
      {"32.58abc", 3258},
      // a sign before the cents belongs to the cents
      {"32.-5", 3195},
      {"32.+5", 3205},
      {"-32.-5", -3195},
      {"0.-5", -5},
      {"32.-", 0},
      {"32.-x", 0},
      // incomplete amounts read as 0
      {"32", 0},
      {"32.", 0},
      {".58", 0},
      {"abc", 0},
      {"", 0},
      {"-.50", 0},
      {"+ 3.00", 0},
      {"1,234.56", 0},
      // bytes of 0x80 and above and the zero byte are not blanks or digits
      {"\x80"
       "12.34",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cents_of(c.text), c.cents);
  }
  // A zero byte inside the text is an ordinary byte that ends the number.
  EXPECT_EQ(cents_of(std::string("12\0.34", 6)), 0);
  EXPECT_EQ(cents_of(std::string("12.3\0"
                                 "4",
                                 6)),
            1203);
}

TEST(ReadAmount, SixtyFourBitRange) {
  EXPECT_EQ(cents_of("92233720368547758.07"), INT64_MAX);
  EXPECT_EQ(cents_of("-92233720368547758.08"), INT64_MIN);
  EXPECT_EQ(cents_of("00000000000000000000000012.34"), 1234);
  for (const char* text : {"92233720368547758.08", "-92233720368547758.09",
                           "99999999999999999999999.00", "184467440737095516.15"}) {
    SCOPED_TRACE(text);
    Amount amount = read_amount(text, text + strlen(text));
    EXPECT_FALSE(amount.in_range);
    EXPECT_EQ(amount.cents, 0);
  }
  // A run of digits that never becomes a complete amount is not out of range: it reads as 0.
  for (const char* text : {"99999999999999999999999", "99999999999999999999999.x"}) {
    Amount amount = read_amount(text, text + strlen(text));
    EXPECT_TRUE(amount.in_range) << text;
    EXPECT_EQ(amount.cents, 0);
  }
}

// The C library's reading of "%d.%02d" after the blanks, with the sign of the whole part
// carried over the cents, must agree with read_amount wherever the whole part fits an int.
TEST(ReadAmount, AgreesWithFormattedInput) {
  const char alphabet[] = "0123456789012345.+-.  \t\nx\x01\x80";
  std::mt19937 random(20101120);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::uniform_int_distribution<int> length(0, 9);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += alphabet[pick(random)];
    const char* start = skip_blanks(text.data(), text.data() + text.size());
    int whole = 0;
    int cents = 0;
    int64_t expected = 0;
    if (sscanf(start, "%d.%02d", &whole, &cents) == 2) {
      const char* sign = start;
      while (*sign == ' ' || (*sign >= '\t' && *sign <= '\r')) ++sign;
      expected = *sign == '-' ? int64_t{whole} * 100 - cents : int64_t{whole} * 100 + cents;
    }
    ASSERT_EQ(cents_of(text), expected) << '"' << text << '"';
  }
}

TEST(FormatAmount, BalanceColumn) {
  struct Case {
    int64_t cents;
    const char* column;
  } cases[] = {
      {-3258, "|   -32.58"},   {-50, "|    -0.50"},     {7, "|     0.07"},
      {0, "|     0.00"},       {-5, "|    -0.05"},      {99999, "|   999.99"},
      {-999999, "| -9999.99"}, {1234567, "| 12345.67"}, {123456789, "| 1234567.89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cents);
    EXPECT_EQ(column_of(c.cents), c.column);
  }
}

// The column of any balance: the sign, the whole part right-aligned in five places, the cents.
std::string expected_column(int64_t cents) {
  uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  char whole[24];
  snprintf(whole, sizeof whole, "%s%" PRIu64, cents < 0 ? "-" : "", magnitude / 100);
  char column[40];
  snprintf(column, sizeof column, "| %5s.%02u", whole, static_cast<unsigned>(magnitude % 100));
  return column;
}

// Every balance of a few digits, those where the whole part changes width or sign, the edges
// of the usual case (below a million), and balances spread over the whole 64-bit range.
TEST(FormatAmount, EveryWidthAgreesWithTheStandardLibrary) {
  std::vector<int64_t> balances;
  for (int64_t cents = -1100000; cents <= 1100000; ++cents) balances.push_back(cents);
  for (int64_t edge = 100000; edge <= INT64_MAX / 100; edge *= 10)
    for (int64_t near = -2; near <= 2; ++near) {
      balances.push_back(edge + near);
      balances.push_back(-edge - near);
    }
  std::mt19937_64 random(20101120);
  for (int i = 0; i < 100000; ++i) {
    int64_t cents = static_cast<int64_t>(random());
    balances.push_back(cents);
    balances.push_back(cents >> (i % 64));
  }
  for (int64_t cents : balances) ASSERT_EQ(column_of(cents), expected_column(cents)) << cents;
}

TEST(FormatAmount, ExtremesAgreeWithTheStandardLibrary) {
  for (int64_t cents : {INT64_MAX, INT64_MIN, INT64_MIN + 1, int64_t{-99}, int64_t{100},
                        int64_t{-100000}, int64_t{999999999}}) {
    SCOPED_TRACE(cents);
    std::string whole = std::to_string(cents / 100);
    if (cents < 0 && cents / 100 == 0) whole = "-" + whole;
    int64_t rest = cents % 100 < 0 ? -(cents % 100) : cents % 100;
    std::string expected = whole + "." + std::to_string(rest / 10) + std::to_string(rest % 10);
    char figure[figure_text_max];
    EXPECT_EQ(std::string(figure, format_figure(figure, cents, 0)), expected);
  }
  EXPECT_EQ(column_of(INT64_MIN), "| -92233720368547758.08");
  EXPECT_EQ(column_of(INT64_MAX), "| 92233720368547758.07");
}

}  // namespace
