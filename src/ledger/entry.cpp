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
  Amount amount = read_amount(text, end);
  if (!amount.in_range) die_out_of_range(state);
  return amount.cents;
}

const char* find_marker(const char* text, const char* end, char c) {
  const char* p = text + 1;
  while (p < end) {
    p = static_cast<const char*>(memchr(p, c, static_cast<size_t>(end - p)));
    if (p == nullptr) return nullptr;
    if (p[-1] == ' ' && p + 1 < end && is_digit(p[1])) return p + 1;
    ++p;
  }
  return nullptr;
}

bool apply_entry(LedgerState& state, const RunSettings& settings) {
  const char* text = state.line.text;
  const char* end = text + state.line.size;
  if (const char* reset = static_cast<const char*>(memchr(text, '=', state.line.size))) {
    state.balance = amount_or_die(state, reset + 1, end);
    return false;
  }
  if (settings.starred_only && memchr(text, '*', state.line.size) == nullptr) return false;

  // One entry per line: the first "+" marker, or only when there is none the first "-".
  bool adds = true;
  const char* amount_text = find_marker(text, end, '+');
  if (amount_text == nullptr) {
    adds = false;
    amount_text = find_marker(text, end, '-');
    if (amount_text == nullptr) return false;
  }
  int64_t amount = amount_or_die(state, amount_text, end);
  // Signed cents can make the amount after a marker negative, as in "+0.-5".
  int64_t balance = state.balance;
  bool fits = adds ? (amount >= 0 ? balance <= INT64_MAX - amount : balance >= INT64_MIN - amount)
                   : (amount >= 0 ? balance >= INT64_MIN + amount : balance <= INT64_MAX + amount);
  if (!fits) die_out_of_range(state);
  state.balance = adds ? balance + amount : balance - amount;
  return true;
}

void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance) {
  size_t bar = static_cast<size_t>(sum_position);
  size_t pad = line_size + 1 < bar ? bar - line_size : 1;
  char* room = output_room(out, pad + figure_text_max);
  memset(room, ' ', pad);
  out.filled += pad + format_balance_column(room + pad, balance);
}
