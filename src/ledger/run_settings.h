#pragma once

#include <cstdint>

// The parsed command line.
struct RunSettings {
  const char* input_path = nullptr;   // first file name
  const char* output_path = nullptr;  // second file name; absent with -b alone
  bool starred_only = false;          // -*: sum only lines holding "*"
  bool report_balance = false;        // -b: print the final balance
  int32_t sum_position = 79;          // zero-based index of the balance column's bar (-v<n>: n - 1)
};
