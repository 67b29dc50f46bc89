#pragma once

#include "cli/run_settings.h"
#include "ledger/ledger_state.h"

// Reads the input line by line, strips each old balance column, sums the entries and writes
// every line to the output, if there is one. Closes both streams; returns 0.
int run_ledger(LedgerState& state, const RunSettings& settings);

// Drops the line feed that ends the line, if it has one.
void cut_line_end(Line& line);

// Strips an old balance column: white space, the first "|" and all after it. A bar with no
// white space before it is only turned into an apostrophe.
void cut_bar(Line& line);
