#include "ledger/entry.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/chars.h"
#include "ledger/fatal.h"

[[noreturn]] static void die_out_of_range(const LedgerState& state) {
  char number[24];
  snprintf(number, sizeof number, "%" PRId64, state.line_number);
  die(status_failure, "amount out of range on line ", number, ".");
}

static int64_t amount_or_die(const LedgerState& state, const char* text, const char* end) {
  Amount amount = read_entry_amount(text, end);
  if (!amount.in_range) die_out_of_range(state);
  return amount.cents;
}

void record_mark(EntryMarks& marks, const char* text, const char* p) {
  if (*p == '=') {
    if (marks.reset == nullptr) marks.reset = p + 1;
    return;
  }
  if (p == text || p[-1] != ' ' || !is_digit(p[1])) return;
  const char*& first = *p == '+' ? marks.plus : marks.minus;
  if (first == nullptr) first = p + 1;
}

bool apply_entry(LedgerState& state, const RunSettings& settings, const EntryMarks& marks) {
  const char* text = state.line.text;
  const char* end = text + state.line.size;
  if (marks.reset != nullptr) {
    state.balance = amount_or_die(state, marks.reset, end);
    return false;
  }
  if (settings.starred_only && memchr(text, '*', state.line.size) == nullptr) return false;

  // One entry per line: the first "+" marker, or only when there is none the first "-".
  bool adds = marks.plus != nullptr;
  const char* amount_text = adds ? marks.plus : marks.minus;
  if (amount_text == nullptr) return false;
  int64_t amount = amount_or_die(state, amount_text, end);
  // Signed cents can make the amount after a marker negative, as in "+0.-5".
  int64_t balance = state.balance;
  int64_t sum;
  bool overflows = adds ? __builtin_add_overflow(balance, amount, &sum)
                        : __builtin_sub_overflow(balance, amount, &sum);
  if (overflows) die_out_of_range(state);
  state.balance = sum;
  return true;
}

void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance) {
  size_t bar = static_cast<size_t>(sum_position);
  size_t pad = line_size + 1 < bar ? bar - line_size : 1;
  char* room = output_room(out, pad + figure_text_max);
  memset(room, ' ', pad);
  out.filled += pad + format_balance_column(room + pad, balance);
}
