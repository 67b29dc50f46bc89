#pragma once

#include <cstddef>
#include <cstdint>

// Money is a whole number of cents, held in 64 bits.

// An amount read from ledger text. `in_range` is false for a complete amount that does not
// fit 64-bit cents; `cents` is then 0.
struct Amount {
  int64_t cents = 0;
  bool in_range = true;
};

// Passes over leading bytes 0x01 to 0x20, except the line feed.
const char* skip_blanks(const char* text, const char* end);

// Reads an amount written as whole part, full stop and cents ("-32.58") from the start of
// the text [text, end); text that holds no complete amount reads as 0.
Amount read_amount(const char* text, const char* end);

// Reads an amount as read_amount does, the common form (up to seven digits, a full stop and
// two digits) eight bytes at a time. As in a line, the byte at `end` is no digit and no full
// stop (a line feed, white space, or the zero after the input), and the 16 bytes from `text`
// on must be readable, as they are in the pass's buffers.
Amount read_entry_amount(const char* text, const char* end);

// Longest text format_figure and write_balance_column write.
constexpr size_t figure_text_max = 32;

// Writes the figure of an amount: the whole part, right-aligned in at least `whole_width`
// characters with a minus sign whenever the amount is negative (also for -0.50), a full
// stop and two cents digits. Returns its length.
size_t format_figure(char* out, int64_t cents, size_t whole_width);

// Writes the balance column "| %5d.%02d" for a balance into room for figure_text_max bytes,
// which it may fill beyond the column; returns where the column ends.
char* write_balance_column(char* out, int64_t balance);
