#include "ledger/entry.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/chars.h"
#include "ledger/fatal.h"

void die_out_of_range(const LedgerState& state) {
  char number[24];
  snprintf(number, sizeof number, "%" PRId64, state.line_number);
  die(status_failure, "amount out of range on line ", number, ".");
}

bool apply_entry(LedgerState& state, const RunSettings& settings, const EntryMarks& marks,
                 const char* text, const char* end) {
  return apply_entry_with(state.balance, settings, marks, text, end,
                          [&] { die_out_of_range(state); });
}

void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance) {
  size_t bar = static_cast<size_t>(sum_position);
  size_t pad = line_size + 1 < bar ? bar - line_size : 1;
  char* room = output_room(out, pad + figure_text_max);
  memset(room, ' ', pad);
  out.filled = static_cast<size_t>(write_balance_column(room + pad, balance) - out.data);
}
