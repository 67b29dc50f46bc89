/*
 * Applies a line's marks to the running balance and pads out the balance column. The reset is
 * tried first, then the star filter, then the marker, and a range failure in any amount ends the
 * process.
 */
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

static int64_t amount_or_die(const LedgerState& state, const char* text, const char* end) {
  Amount amount = read_entry_amount(text, end);
  if (!amount.in_range) die_out_of_range(state);
  return amount.cents;
}

bool apply_entry(LedgerState& state, const RunSettings& settings, const EntryMarks& marks,
                 const char* text, const char* end) {
  if (marks.reset != nullptr) {
    // A reset wins over the star filter and any marker, and returns false, so its line gets no
    // balance column.
    state.balance = amount_or_die(state, marks.reset, end);
    return false;
  }
  if (settings.starred_only && memchr(text, '*', static_cast<size_t>(end - text)) == nullptr)
    return false;
  return apply_entry_amount(state.balance, marks.plus != nullptr ? marks.plus : marks.minus, end,
                            read_entry_amount, [&] { die_out_of_range(state); });
}

void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance) {
  size_t bar = static_cast<size_t>(sum_position);
  // With a sum position of 40, a line of 30 bytes gets 10 spaces, and one of 39 or more gets one.
  size_t pad = line_size + 1 < bar ? bar - line_size : 1;
  char* room = output_room(out, pad + figure_text_max);
  memset(room, ' ', pad);
  out.filled = static_cast<size_t>(write_balance_column(room + pad, balance) - out.data);
}
