#pragma once

#include "ledger/entry.h"
#include "ledger/ledger_state.h"
#include "ledger/run_settings.h"

// Reads the input line by line, strips each old balance column, sums the entries and writes
// every line to the output, if there is one. Closes the input and finishes the output, which
// close_file then puts in place; returns 0. When the output is the input itself and the input
// goes on after a Ctrl-Z, past which reading stops, it ends the process with status 3 once
// the lines before the Ctrl-Z are done: the update would lose the lines after it.
int run_ledger(LedgerState& state, const RunSettings& settings);

// Strips an old balance column at the line's first bar: when white space stands before the
// bar, the line ends where that white space begins; otherwise the bar becomes an apostrophe.
// Returns true when the line was cut.
bool cut_bar(Line& line, char* bar);

// What one pass over a line finds: where it ends and the marks of its entry.
struct LineScan {
  char* line_end = nullptr;    // the line feed, or where the bytes looked at end
  char* apostrophe = nullptr;  // the first bar, when it was turned into an apostrophe
  bool taken_out = false;      // a carriage return or Ctrl-Z stood before the line feed
  EntryMarks marks;
};

// Scans the line that starts the bytes [line.text, limit) for its line feed, stripping its old
// balance column (line.size becomes the length of what is left) and recording its marks.
// Returns false when no line feed comes before `limit`. The 32 bytes from `limit` on must be
// readable and hold no line feed, bar, "=", "+" or "-".
bool scan_line(Line& line, char* limit, LineScan& scan);
