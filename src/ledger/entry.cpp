/*
 * Ties the entry step to a run's state, ending the process at an amount out of range, and writes
 * the balance column.
 */
#include "ledger/entry.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/chars.h"
#include "ledger/fatal.h"
#include "ledger/words.h"

void die_out_of_range(const LedgerState& state) {
  die(status_failure, out_of_range_words, line_number_text(state.line_number).text, ".");
}

bool apply_entry(LedgerState& state, const RunSettings& settings, const EntryMarks& marks,
                 const char* text, const char* end) {
  // An overflowing sum is already stored, wrapped, when the callback runs; ending the process
  // keeps it from use.
  return apply_entry_with(state.balance, settings, marks, text, end,
                          [&] { die_out_of_range(state); });
}

// Reserves room for the longest figure, then sets `filled` by where the figure really ended.
void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance) {
  size_t pad = column_padding(line_size, sum_position);
  char* room = output_room(out, pad + figure_text_max);
  memset(room, ' ', pad);
  out.filled = static_cast<size_t>(write_balance_column(room + pad, balance) - out.data);
}
