#pragma once

#include <cstddef>

#include "ledger/amount.h"
#include "ledger/ledger_state.h"
#include "ledger/line_pass.h"
#include "ledger/run_settings.h"

// The ways of looking at a ledger's bytes for the few that matter to the pass (the line feed,
// the first bar, "=", "+" and "-", and the carriage return and Ctrl-Z that reading takes out),
// as wide as the processor allows: 32 bytes at a time where it has AVX2 (and BMI2), 16 with
// SSE4.1, SSE2 (every x86-64) or NEON (every 64-bit ARM), one at a time elsewhere. The widest is
// chosen once. The pass takes its bytes 64 at a time, so the `scan_slack` bytes after them must be
// readable and hold none of those.
constexpr size_t scan_slack = 64;

// scan_line, through one way of looking at bytes.
using ScanLine = bool (*)(Line& line, char* limit, LineScan& scan);

// The pass itself over the lines that lie whole in the buffered input: it handles each line
// that ends in [from, end) as run_ledger does one by one (line count, old column, entry,
// output) and returns where the first line that does not end there begins. It stops early at
// a line that holds a carriage return or Ctrl-Z, which reading has to take out first, or a bar
// that becomes an apostrophe (it changes nothing, so that a stop needs no undoing). The
// byte before `from` is a line feed, or at the start of the input a byte that is no space.
using PassLines = char* (*)(LedgerState& state, const RunSettings& settings, char* from, char* end);

// read_entry_amount, as the pass of a path reads amounts, on the same terms.
using ReadAmount = Amount (*)(const char* text, const char* end);

struct BlockPath {
  const char* name;
  ScanLine scan;
  PassLines pass;
  ReadAmount read_amount;
};

// The paths this build and processor can run: first the reference, which reads every line the
// long way, then the plain one, the widest last.
size_t block_path_count();
const BlockPath& block_path(size_t index);

// The path the pass uses: the widest, unless the build forces the plain one or a test chose.
const BlockPath& chosen_block_path();

// Makes the pass use the path of `index` from now on, so that tests can run every path.
void use_block_path(size_t index);
