#pragma once

#include <cstddef>
#include <cstdint>

// Returns the decimal integer text with a "," before every group of three digits counted from
// the right, never after a leading sign; the zero-terminated block comes from alloc_or_die.
char* group_thousands(const char* text, size_t size);

// Writes "Balance is %s.%02d" and a line end to standard output, the whole part grouped by
// thousands; a failed write ends the process with "couldn't write standard output.".
void print_balance_report(int64_t balance);
