#pragma once

#include <cstdint>

#include "ledger/chars.h"
#include "ledger/run_settings.h"

// The switches a ledger is passed with, as the program takes them from its arguments and the
// language server from its client's settings.

inline constexpr long column_min = 16;     // the bar may not stand left of column 16
inline constexpr long column_max = 10000;  // nor right of column 10000

// Reads the column number of "-v<n>" into the sum position: blanks, a sign and digits;
// anything after is ignored. False for a column out of range.
inline bool read_column(const char* text, int32_t& sum_position) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long n = 0;
  for (; is_digit(*text); ++text) {
    n = n * 10 + (*text - '0');
    if (n > column_max) return false;
  }
  if (negative) n = -n;
  if (n < column_min) return false;
  sum_position = static_cast<int32_t>(n - 1);
  return true;
}

// Takes one switch, its text after the switch character ("*", "b", "v80"; "" for the
// character alone, which changes nothing), into the settings; false for one that cannot be
// used.
inline bool take_switch(RunSettings& settings, const char* text) {
  switch (text[0]) {
    case '\0':
      return true;
    case '*':
      settings.starred_only = true;
      return true;
    case 'b':
      settings.report_balance = true;
      return true;
    case 'v':
      return read_column(text + 1, settings.sum_position);
    default:
      return false;
  }
}
