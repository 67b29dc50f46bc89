#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/run_settings.h"
#include "ledger/ledger_state.h"

// Applies the state's line to the running balance: a line holding "=" resets it, a "+" or "-"
// marker adds or subtracts its amount. Returns true when the line is summed and so gets a
// balance column. An amount or a sum beyond 64-bit cents ends the process.
bool apply_entry(LedgerState& state, const RunSettings& settings);

// Finds the first `c` in [text, end) that has a space before it and a digit after it;
// returns the position of that digit, or nullptr.
const char* find_marker(const char* text, const char* end, char c);

// Writes what follows a summed line of `line_size` bytes: one space, spaces up to the sum
// position, and the balance column.
void append_balance(TextStream& out, size_t line_size, int32_t sum_position, int64_t balance);
