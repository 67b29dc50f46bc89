#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/ledger_state.h"
#include "ledger/run_settings.h"

// Where the entry step looks in a line. A marker is a "+" or "-" with a space before it and a
// digit after it; its amount is the text from that digit on.
struct EntryMarks {
  const char* reset = nullptr;  // just after the first "="
  const char* plus = nullptr;   // the digit of the first "+" marker
  const char* minus = nullptr;  // the digit of the first "-" marker
};

// Ends the process with "amount out of range on line N." for the state's line.
[[noreturn]] void die_out_of_range(const LedgerState& state);

// The entry of most lines, without a reset and without -*: the amount at `entry` (the digit
// after a line's first "+" marker, or when it has none its first "-" marker; null when it has
// neither), read by `read` as read_entry_amount does, is added to `balance` or subtracted from
// it as the byte before it says. Returns true when the line is summed. An amount or a sum out of
// range calls `out_of_range`, which does not return.
template <typename ReadAmount, typename OutOfRange>
inline bool apply_entry_amount(int64_t& balance, const char* entry, const char* end,
                               ReadAmount read, OutOfRange out_of_range) {
  if (entry == nullptr) return false;
  Amount amount = read(entry, end);
  // The amount starts at a digit, so it is at least -99 ("0.-99") and can be negated.
  int64_t change = entry[-1] == '+' ? amount.cents : -amount.cents;
  if (!amount.in_range || __builtin_add_overflow(balance, change, &balance)) out_of_range();
  return true;
}

// Applies the line [text, end), whose marks are given, to the running balance: a line holding
// "=" resets it, a "+" or "-" marker adds or subtracts its amount. Returns true when the line
// is summed and so gets a balance column. An amount or a sum beyond 64-bit cents calls
// `out_of_range`; the balance is then of no use.
template <typename OutOfRange>
inline bool apply_entry_with(int64_t& balance, const RunSettings& settings, const EntryMarks& marks,
                             const char* text, const char* end, OutOfRange out_of_range) {
  if (marks.reset != nullptr) {
    Amount amount = read_entry_amount(marks.reset, end);
    if (!amount.in_range) out_of_range();
    balance = amount.cents;
    return false;
  }
  if (settings.starred_only && memchr(text, '*', static_cast<size_t>(end - text)) == nullptr)
    return false;
  return apply_entry_amount(balance, marks.plus != nullptr ? marks.plus : marks.minus, end,
                            read_entry_amount, out_of_range);
}

// apply_entry_with for the state's line: out of range ends the process, naming the line.
bool apply_entry(LedgerState& state, const RunSettings& settings, const EntryMarks& marks,
                 const char* text, const char* end);

// Writes what follows a summed line of `line_size` bytes: one space, spaces up to the sum
// position, and the balance column.
void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance);
