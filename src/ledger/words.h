#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// What mivo says and how it lays out a line, in one place for the program and the language
// server, which say and lay out the same.

// The words of mivo's refusals, around the number of the line refused (the Ctrl-Z's after the
// name of the ledger).
inline constexpr char out_of_range_words[] = "amount out of range on line ";
inline constexpr char ctrl_z_words[] = " has text after a Ctrl-Z on line ";
inline constexpr char ctrl_z_words_after[] = "; mivo reads no further. Remove the Ctrl-Z and ";

// A line number as the messages write it.
struct LineNumberText {
  char text[24];
};

inline LineNumberText line_number_text(int64_t line) {
  LineNumberText number;
  snprintf(number.text, sizeof number.text, "%" PRId64, line);
  return number;
}

// The blanks before a balance column: up to the bar's column, and at least one.
inline size_t column_padding(size_t line_size, int32_t sum_position) {
  size_t bar = static_cast<size_t>(sum_position);
  return line_size + 1 < bar ? bar - line_size : 1;
}
