// Reads arbitrary bytes as an amount and checks the result against the C library's reading of
// "%d.%02d", with the sign of the whole part carried over the cents, wherever the whole part
// fits an int (beyond that the C library's behaviour is undefined); and the readers of entry
// amounts of every block path, which look at eight or sixteen bytes at a time, against the
// general one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ledger/amount.h"
#include "ledger/block_scan.h"
#include "ledger/chars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Amount amount = read_amount(text, text + size);
  if (!amount.in_range && amount.cents != 0) abort();
  // In the pass's buffers the line's text ends before a line feed, white space or a zero
  // byte, and any bytes may follow that.
  for (size_t end = 0; end <= size; ++end) {
    std::string padded = std::string(text, end) + "\n" + std::string(15, '7');
    Amount general = read_amount(text, text + end);
    for (size_t path = 0; path < block_path_count(); ++path) {
      Amount fast = block_path(path).read_amount(padded.data(), padded.data() + end);
      if (fast.cents != general.cents || fast.in_range != general.in_range) {
        fprintf(stderr, "the %s path read %lld, read_amount %lld, on %zu bytes\n",
                block_path(path).name, static_cast<long long>(fast.cents),
                static_cast<long long>(general.cents), end);
        abort();
      }
    }
  }

  // The C library stops at a zero byte; so does an amount, as a zero byte is not a digit.
  std::string copy(text, size);
  const char* start = skip_blanks(copy.c_str(), copy.c_str() + copy.size());
  const char* p = start;
  while (is_space(*p)) ++p;
  bool minus = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  int digits = 0;
  while (is_digit(p[digits])) ++digits;
  if (digits > 9) return 0;

  int whole = 0;
  int cents = 0;
  int64_t expected = 0;
  if (sscanf(start, "%d.%02d", &whole, &cents) == 2)
    expected = minus ? int64_t{whole} * 100 - cents : int64_t{whole} * 100 + cents;
  if (!amount.in_range || amount.cents != expected) {
    fprintf(stderr, "read_amount gave %lld, the C library %lld\n",
            static_cast<long long>(amount.cents), static_cast<long long>(expected));
    abort();
  }
  return 0;
}
