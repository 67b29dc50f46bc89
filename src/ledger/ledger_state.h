#pragma once

#include <cstdint>

#include "ledger/text_stream.h"

// The state of one run over a ledger.
struct LedgerState {
  TextStream input;
  TextStream output;        // empty when only the balance is reported
  Line line;                // the line being handled
  int64_t balance = 0;      // the running balance in cents
  int64_t line_number = 0;  // of the line being handled, counted from 1
};
