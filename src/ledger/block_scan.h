#pragma once

#include <cstddef>

#include "ledger/ledger_state.h"
#include "ledger/line_pass.h"
#include "ledger/run_settings.h"

// The search of a line's bytes for the few that matter to the pass (the line feed, the first
// bar, "=", "+" and "-"), done as wide as the processor allows: 32 bytes at a time where it
// has AVX2, 16 with SSE2 (every x86-64), one at a time elsewhere. The widest is chosen once.

// Looks at the bytes from line.text on, recording the marks of the line's entry in `scan` and
// stripping an old column at the first bar (`cut` tells whether the line was cut there).
// Returns the line feed or the bar that cut the line, whichever comes first, or nullptr when
// neither comes before `limit`. The `scan_slack` bytes from `limit` on must be readable and
// hold none of those bytes.
using BlockScan = char* (*)(Line& line, char* limit, LineScan& scan, bool& cut);

constexpr size_t scan_slack = 32;

struct BlockScanner {
  const char* name;
  BlockScan scan;
};

// The scanners this build and processor can run, the plain one first, the widest last.
size_t block_scanner_count();
const BlockScanner& block_scanner(size_t index);

// The scanner the pass uses: the widest, unless the build forces the plain one.
BlockScan chosen_block_scan();

// The pass itself over the lines that lie whole in the buffered input, in one loop that looks
// at every byte once: it handles each line that ends in [from, end) as run_ledger does one by
// one (line count, old column, entry, output) and returns where the first line that does not
// end there begins. The `scan_slack` bytes from `end` on must be readable and hold none of the
// bytes that matter.
using PassLines = char* (*)(LedgerState& state, const RunSettings& settings, char* from, char* end);

struct LinePasser {
  const char* name;
  PassLines pass;
};

// The passers this build and processor can run, in the order of the scanners.
const LinePasser& line_passer(size_t index);

// The passer the pass uses, as wide as the chosen scanner.
PassLines chosen_line_passer();

// Makes the pass use the scanner and passer of `index` from now on, so that tests can run
// every path this processor has.
void use_block_path(size_t index);
