#include "ledger/amount.h"

#include <cstring>

#include "ledger/chars.h"

const char* skip_blanks(const char* text, const char* end) {
  while (text < end && is_blank(*text)) ++text;
  return text;
}

static const char* skip_spaces(const char* text, const char* end) {
  while (text < end && is_space(*text)) ++text;
  return text;
}

// Reads an optional sign; returns true for a minus.
static bool read_sign(const char*& text, const char* end) {
  if (text < end && (*text == '+' || *text == '-')) return *text++ == '-';
  return false;
}

constexpr uint64_t whole_limit = (UINT64_MAX - 99) / 100;  // whole part whose cents still fit

Amount read_amount(const char* text, const char* end) {
  const char* p = skip_spaces(skip_blanks(text, end), end);
  bool negative = read_sign(p, end);
  const char* digits = p;
  uint64_t whole = 0;
  bool too_large = false;
  for (; p < end && is_digit(*p); ++p) {
    whole = whole * 10 + static_cast<uint64_t>(*p - '0');
    if (whole > whole_limit) {
      too_large = true;
      whole = whole_limit;
    }
  }
  if (p == digits || p == end || *p != '.') return {};

  // The cents are a field of at most two characters, a sign counting as one of them.
  p = skip_spaces(p + 1, end);
  const char* field_end = end - p > 2 ? p + 2 : end;
  bool cents_negative = read_sign(p, field_end);
  const char* cents_digits = p;
  uint64_t cents = 0;
  for (; p < field_end && is_digit(*p); ++p) cents = cents * 10 + static_cast<uint64_t>(*p - '0');
  if (p == cents_digits) return {};
  if (too_large) return {0, false};

  // The amount is ±(whole × 100 ± cents), the leading sign covering the cents as well.
  uint64_t magnitude = whole * 100;
  if (cents_negative && magnitude == 0) {
    int64_t small = -static_cast<int64_t>(cents);
    return {negative ? -small : small, true};
  }
  magnitude = cents_negative ? magnitude - cents : magnitude + cents;
  constexpr uint64_t most_positive = INT64_MAX;
  if (!negative) {
    if (magnitude > most_positive) return {0, false};
    return {static_cast<int64_t>(magnitude), true};
  }
  if (magnitude > most_positive + 1) return {0, false};
  // Negated in unsigned arithmetic, so that the most negative amount is reached without overflow.
  return {static_cast<int64_t>(0 - magnitude), true};
}

static uint64_t magnitude_of(int64_t cents) {
  uint64_t bits = static_cast<uint64_t>(cents);
  return cents < 0 ? 0 - bits : bits;
}

size_t format_whole(char* out, int64_t cents) {
  char digits[24];
  char* p = digits + sizeof digits;
  uint64_t whole = magnitude_of(cents) / 100;
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (cents < 0) *--p = '-';
  size_t size = static_cast<size_t>(digits + sizeof digits - p);
  memcpy(out, p, size);
  return size;
}

void format_cents(char* out, int64_t cents) {
  unsigned rest = static_cast<unsigned>(magnitude_of(cents) % 100);
  out[0] = static_cast<char>('0' + rest / 10);
  out[1] = static_cast<char>('0' + rest % 10);
}

size_t format_balance_column(char* out, int64_t balance) {
  char whole[figure_text_max];
  size_t size = format_whole(whole, balance);
  size_t pad = size < 5 ? 5 - size : 0;
  char* p = out;
  *p++ = '|';
  *p++ = ' ';
  memset(p, ' ', pad);
  p += pad;
  memcpy(p, whole, size);
  p += size;
  *p++ = '.';
  format_cents(p, balance);
  return static_cast<size_t>(p + 2 - out);
}
