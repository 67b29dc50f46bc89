/*
 * Turns a balance in cents into one printed sentence: the formatted figure is split at its point,
 * the whole part gets its commas in an allocated block that the printing function frees, and the
 * pieces are joined in a local buffer.
 */
#include "cli/report.h"

#include <cstdlib>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/chars.h"
#include "ledger/fatal.h"

char* group_thousands(const char* text, size_t size) {
  char* grouped = static_cast<char*>(alloc_or_die(2 * size + 10));
  char* out = grouped;
  // A leading sign counts as a place: for "-123456" the counter starts at 1 and is 0 at the "1",
  // where digit_seen still holds the comma back.
  size_t counter = size % 3;
  bool digit_seen = false;
  for (size_t i = 0; i < size; ++i) {
    if (counter == 0) {
      if (digit_seen) *out++ = ',';
      counter = 2;
    } else {
      --counter;
    }
    if (is_digit(text[i])) digit_seen = true;
    *out++ = text[i];
  }
  return grouped;
}

void print_balance_report(int64_t balance) {
  char figure[figure_text_max];
  size_t size = format_figure(figure, balance, 0);
  char* grouped = group_thousands(figure, size - 3);
  const char* cents = figure + size - 2;

  char line[2 * figure_text_max + 32];
  char* p = line;
  auto put = [&p](const char* text, size_t n) {
    memcpy(p, text, n);
    p += n;
  };
  put("Balance is ", 11);
  put(grouped, strlen(grouped));
  put(".", 1);
  put(cents, 2);
  put("\r\n", 2);
  free(grouped);
  // One write, so that a failure leaves no half of the report behind.
  if (!write_all(standard_output(), line, static_cast<size_t>(p - line)))
    die(status_failure, "couldn't write standard output.");
}
