#include "ledger/amount.h"

#include <cstring>

#include "ledger/chars.h"

// The readers and writers of eight digits at once hold the first in the lowest byte.
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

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

// Every form of amount: blanks, signs, white space before the cents, a cents field of one
// digit or with a sign, and wholes too large for 64-bit cents. Not inlined: it would only make
// the pass's loop larger.
[[gnu::noinline]] static Amount read_any_amount(const char* text, const char* end) {
  const char* p = text;
  bool negative = false;
  // The amount of an entry starts at its first digit; only other text needs the long way.
  if (p == end || !is_digit(*p)) {
    p = skip_spaces(skip_blanks(p, end), end);
    negative = read_sign(p, end);
  }
  const char* digits = p;
  uint64_t whole = 0;
  for (; p < end && is_digit(*p); ++p) whole = whole * 10 + static_cast<uint64_t>(*p - '0');
  if (p == digits || p == end || *p != '.') return {};
  // Up to 18 digits after any leading zeros cannot wrap the sum above; more are too large.
  bool too_large = false;
  if (p - digits > 18) {
    while (*digits == '0') ++digits;
    too_large = p - digits > 18;
  }
  too_large = too_large || whole > whole_limit;

  // The cents are a field of at most two characters, a sign counting as one of them.
  p = skip_spaces(p + 1, end);
  const char* field_end = end - p > 2 ? p + 2 : end;
  bool cents_negative = read_sign(p, field_end);
  if (p == field_end || !is_digit(*p)) return {};
  uint64_t cents = static_cast<uint64_t>(*p++ - '0');
  if (p < field_end && is_digit(*p)) cents = cents * 10 + static_cast<uint64_t>(*p - '0');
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

static unsigned digit_value(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

Amount read_amount(const char* text, const char* end) {
  // Nearly every amount in a ledger is a few digits, a full stop and two digits; it is read
  // here in one go, and everything else the long way.
  const char* p = text;
  uint64_t whole = 0;
  for (unsigned digit; p < end && (digit = digit_value(*p)) <= 9; ++p) whole = whole * 10 + digit;
  size_t digits = static_cast<size_t>(p - text);
  if (digits - 1 < 15 && end - p >= 3 && p[0] == '.' && digit_value(p[1]) <= 9 &&
      digit_value(p[2]) <= 9)
    return {static_cast<int64_t>(whole * 100 + digit_value(p[1]) * 10 + digit_value(p[2])), true};
  return read_any_amount(text, end);
}

Amount read_entry_amount(const char* text, const char* end) {
  if (!little_endian) return read_amount(text, end);
  uint64_t chunk;
  memcpy(&chunk, text, 8);
  // A byte is a digit when its high half is 3 and adding 6 leaves it so. A carry out of a byte
  // that is no digit changes only the bytes after it, which do not count.
  constexpr uint64_t high = 0xF0F0F0F0F0F0F0F0, threes = 0x3030303030303030;
  constexpr uint64_t sixes = 0x0606060606060606;
  uint64_t not_digits = ((chunk & high) ^ threes) | (((chunk + sixes) & high) ^ threes);
  if (not_digits == 0) return read_amount(text, end);  // eight digits or more
  unsigned digits = static_cast<unsigned>(__builtin_ctzll(not_digits)) / 8;
  const char* point = text + digits;
  if (digits == 0 || end - point < 3 || point[0] != '.' || digit_value(point[1]) > 9 ||
      digit_value(point[2]) > 9)
    return read_amount(text, end);
  // The digits, moved up to end the eight bytes behind leading zeros, are joined in pairs,
  // fours and eights by three multiplications.
  uint64_t values = (chunk & 0x0F0F0F0F0F0F0F0F) << (8 * (8 - digits));
  values = (values * 10) + (values >> 8);
  values = (((values & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((values >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
  return {static_cast<int64_t>(values * 100 + digit_value(point[1]) * 10 + digit_value(point[2])),
          true};
}

// "00" to "99": two digits per division, as integer division is the slow part of formatting.
static const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

static void put_pair(char* out, uint64_t pair) {
  memcpy(out, digit_pairs + 2 * pair, 2);
}

// Writes the figure right to left so that it ends just before `end`: cents, point, then the
// whole part two digits at a time, its sign and spaces up to `whole_width` (at most 8).
// Returns its start. Not inlined, as it is rare in the pass.
[[gnu::noinline]] static char* write_figure(char* end, int64_t cents, size_t whole_width) {
  uint64_t bits = static_cast<uint64_t>(cents);
  uint64_t magnitude = cents < 0 ? 0 - bits : bits;
  uint64_t whole = magnitude / 100;
  char* p = end - 2;
  put_pair(p, magnitude - whole * 100);
  *--p = '.';
  char* whole_end = p;
  // The padding goes in first, so that a short whole part needs no loop to be padded.
  memcpy(whole_end - 8, "        ", 8);
  for (; whole > UINT32_MAX; whole /= 100) put_pair(p -= 2, whole % 100);
  // The rest in 32 bits, whose division by 100 is cheaper.
  uint32_t rest = static_cast<uint32_t>(whole);
  for (; rest >= 100; rest /= 100) put_pair(p -= 2, rest % 100);
  if (rest >= 10) {
    put_pair(p -= 2, rest);
  } else {
    *--p = static_cast<char>('0' + rest);
  }
  if (cents < 0) *--p = '-';
  char* padded = whole_end - whole_width;
  return p < padded ? p : padded;
}

size_t format_figure(char* out, int64_t cents, size_t whole_width) {
  char text[figure_text_max];
  char* start = write_figure(text + sizeof text, cents, whole_width);
  size_t size = static_cast<size_t>(text + sizeof text - start);
  memcpy(out, start, size);
  return size;
}

// "0000" to "9999", four digits an entry with the first in the lowest byte: with two entries
// a balance below a million takes one division.
struct FourDigits {
  uint32_t text[10000];
};

static constexpr FourDigits make_four_digits() {
  FourDigits table{};
  for (uint32_t value = 0; value < 10000; ++value)
    table.text[value] = (value / 1000 + '0') | (value / 100 % 10 + '0') << 8 |
                        (value / 10 % 10 + '0') << 16 | (value % 10 + '0') << 24;
  return table;
}

static constexpr FourDigits four_digits = make_four_digits();

char* write_balance_column(char* out, int64_t balance) {
  uint64_t bits = static_cast<uint64_t>(balance);
  bool negative = balance < 0;
  uint64_t magnitude = negative ? 0 - bits : bits;
  if (little_endian && magnitude < 100000000) {
    // Below a million, the usual case: six whole digits and two of cents, in eight bytes. The
    // leading zeros of the whole part (all its digits but the last) become spaces, the last of
    // them the sign; the whole part takes five places, or more when it needs them.
    uint64_t high = (magnitude * 109951163) >> 40;  // magnitude / 10000, below 10^8
    uint64_t text = four_digits.text[high] | uint64_t{four_digits.text[magnitude - high * 10000]}
                                                 << 32;
    unsigned zero_bits =
        static_cast<unsigned>(__builtin_ctzll((text ^ 0x3030303030303030) | uint64_t{1} << 40)) &
        56;
    text -= ((uint64_t{1} << zero_bits) - 1) & 0x1010101010101010;
    char* figure;
    // "| -" and a byte that the figure overwrites, in one store.
    uint32_t head = '|' | ' ' << 8 | '-' << 16;
    memcpy(out, &head, 4);
    if (!negative) {
      figure = out + 2 - (zero_bits != 0);
    } else if (zero_bits != 0) {
      text += uint64_t{'-' - ' '} << (zero_bits - 8);
      figure = out + 2 - (zero_bits > 8);
    } else {
      figure = out + 3;
    }
    memcpy(figure, &text, 8);
    uint32_t cents = static_cast<uint32_t>('.' | (text >> 48) << 8);
    memcpy(figure + 6, &cents, 4);
    return figure + 9;
  }
  // Built at the middle of a scratch block and copied with one fixed-size move, which is
  // cheaper than a copy of the exact length; the caller's room holds figure_text_max bytes.
  char scratch[2 * figure_text_max];
  char* end = scratch + figure_text_max;
  char* start = write_figure(end, balance, 5);
  *--start = ' ';
  *--start = '|';
  memcpy(out, start, figure_text_max);
  return out + (end - start);
}
