#pragma once

#include <cstddef>
#include <cstdint>

#include "ledger/ledger_state.h"
#include "ledger/run_settings.h"

// Where the entry step looks in a line. A marker is a "+" or "-" with a space before it and a
// digit after it; its amount is the text from that digit on.
struct EntryMarks {
  const char* reset = nullptr;  // just after the first "="
  const char* plus = nullptr;   // the digit of the first "+" marker
  const char* minus = nullptr;  // the digit of the first "-" marker
};

// Records the "=", "+" or "-" at `p` in a line that starts at `text`, when it is the first of
// its kind; the byte after `p` must be readable.
void record_mark(EntryMarks& marks, const char* text, const char* p);

// Applies the line [text, end), whose marks are given, to the running balance: a line holding
// "=" resets it, a "+" or "-" marker adds or subtracts its amount. Returns true when the line
// is summed and so gets a balance column. An amount or a sum beyond 64-bit cents ends the
// process, naming the state's line number.
bool apply_entry(LedgerState& state, const RunSettings& settings, const EntryMarks& marks,
                 const char* text, const char* end);

// Writes what follows a summed line of `line_size` bytes: one space, spaces up to the sum
// position, and the balance column.
void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance);
