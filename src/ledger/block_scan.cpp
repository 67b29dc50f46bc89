#include "ledger/block_scan.h"

#if defined(__x86_64__) && !defined(MIVO_PLAIN_SCAN)
#include <immintrin.h>
#define MIVO_X86_SCAN 1
#endif

#if defined(__aarch64__) && !defined(MIVO_PLAIN_SCAN)
#include <arm_neon.h>
#define MIVO_NEON_SCAN 1  // every 64-bit ARM processor has NEON
#endif

#include <cstdint>
#include <cstring>
#include <iterator>

#include "ledger/amount.h"
#include "ledger/chars.h"
#include "ledger/entry.h"
#include "ledger/processor.h"

static_assert(input_slack >= scan_slack, "the pass looks at the input in blocks of 64 bytes");

namespace {

// Classifiers of 32 bytes: a mask of the bytes that matter to the pass, bit i for the byte at
// p + i. They are the line feed, the bar, "=", "+" and "-", and the two bytes that reading
// takes out (carriage return and Ctrl-Z), so that bytes read are looked at only once.
constexpr bool byte_matters(unsigned char c) {
  return c == '\n' || c == '|' || c == '=' || c == '+' || c == '-' || c == '\r' || c == ctrl_z;
}

// What a path without wider instructions moves 32 bytes at a time, and reads eight.
struct ScalarMoves {
  static void copy(char* to, const char* from) { memcpy(to, from, 32); }
  static void fill_spaces(char* to) { memset(to, ' ', 32); }
};

struct ScalarAmounts {
  Amount read_amount(const char* text, const char* end) const {
    return read_entry_amount(text, end);
  }
  static Amount read(const char* text, const char* end) { return read_entry_amount(text, end); }
};

struct ScalarWork : ScalarMoves, ScalarAmounts {};

// A byte matters when the class of its low half and that of its high half share a bit; two
// table lookups find the seven bytes at once. The classes: bit 0, high half 0 and low half A
// or D (line feed, carriage return); bit 1, 1A (Ctrl-Z); bit 2, 2B and 2D ("+", "-"); bit 3,
// 3D ("="); bit 4, 7C (the bar). Bytes of 0x80 and above look up zero. A class of 1 to 0x1F
// gets its top bit by adding 0x7F; none does not.
#define MIVO_LOW_CLASSES 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x04, 0x10, 0x0D, 0, 0
#define MIVO_HIGH_CLASSES 0x01, 0x02, 0x04, 0x08, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0

struct ByteTable {
  uint32_t matters[256];
};

constexpr ByteTable make_byte_table() {
  ByteTable table{};
  for (unsigned c = 0; c < 256; ++c) table.matters[c] = byte_matters(static_cast<unsigned char>(c));
  return table;
}

constexpr ByteTable byte_table = make_byte_table();

struct PlainBlocks : ScalarWork {
  uint32_t classify(const char* p) const {
    uint32_t mask = 0;
    for (unsigned i = 0; i < 32; ++i)
      mask |= byte_table.matters[static_cast<unsigned char>(p[i])] << i;
    return mask;
  }
};

#if MIVO_X86_SCAN
struct Sse2Blocks : ScalarWork {
  static uint32_t half(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(is('\n'), is('|')), is('=')),
        _mm_or_si128(_mm_or_si128(is('+'), is('-')), _mm_or_si128(is('\r'), is(ctrl_z))));
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
  }
  uint32_t classify(const char* p) const { return half(p) | half(p + 16) << 16; }
};

// Amounts read 16 bytes at a time (see read_amount below), on processors with SSE4.1.
struct Sse41Amounts {
  __m128i zero_digit, nine, point, tens, hundreds, ten_thousands;
  __attribute__((target("sse4.1"))) Sse41Amounts()
      : zero_digit(_mm_set1_epi8('0')),
        nine(_mm_set1_epi8(9)),
        point(_mm_set1_epi8('.')),
        tens(_mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1)),
        hundreds(_mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1)),
        ten_thousands(_mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1)) {
    // Made once a buffer and kept: without this the compiler makes them anew in the loop.
    __asm__(""
            : "+x"(zero_digit), "+x"(nine), "+x"(point), "+x"(tens), "+x"(hundreds),
              "+x"(ten_thousands));
  }
  __attribute__((target("sse4.1"))) Amount read_amount(const char* text, const char* end) const;
};

// The classes 16 bytes at a time, for processors with SSE4.1 but not AVX2.
struct Sse41Blocks : Sse41Amounts, ScalarMoves {
  __m128i low_classes, high_classes, low_half, to_top_bit;
  __attribute__((target("sse4.1"))) Sse41Blocks()
      : low_classes(_mm_setr_epi8(MIVO_LOW_CLASSES)),
        high_classes(_mm_setr_epi8(MIVO_HIGH_CLASSES)),
        low_half(_mm_set1_epi8(0x0F)),
        to_top_bit(_mm_set1_epi8(0x7F)) {
    __asm__("" : "+x"(low_classes), "+x"(high_classes), "+x"(low_half), "+x"(to_top_bit));
  }
  __attribute__((target("sse4.1"))) uint32_t half(const char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_half);
    __m128i classes =
        _mm_and_si128(_mm_shuffle_epi8(low_classes, v), _mm_shuffle_epi8(high_classes, high));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_add_epi8(classes, to_top_bit)));
  }
  __attribute__((target("sse4.1"))) uint32_t classify(const char* p) const {
    return half(p) | half(p + 16) << 16;
  }
  __attribute__((target("sse4.1"))) static Amount read(const char* text, const char* end) {
    return Sse41Blocks().read_amount(text, end);
  }
};

// The classes 32 bytes at a time.
struct Avx2Blocks : Sse41Amounts {
  __m256i low_classes, high_classes, low_half, to_top_bit;
  __m256i spaces;
  __attribute__((target("avx2"))) Avx2Blocks()
      : low_classes(_mm256_setr_epi8(MIVO_LOW_CLASSES, MIVO_LOW_CLASSES)),
        high_classes(_mm256_setr_epi8(MIVO_HIGH_CLASSES, MIVO_HIGH_CLASSES)),
        low_half(_mm256_set1_epi8(0x0F)),
        to_top_bit(_mm256_set1_epi8(0x7F)),
        spaces(_mm256_set1_epi8(' ')) {
    __asm__(""
            : "+x"(low_classes), "+x"(high_classes), "+x"(low_half), "+x"(to_top_bit),
              "+x"(spaces));
  }
  __attribute__((target("avx2"))) uint32_t classify(const char* p) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_half);
    __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(low_classes, v),
                                       _mm256_shuffle_epi8(high_classes, high));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_add_epi8(classes, to_top_bit)));
  }
  // One move of 32 bytes each way, which a copy of 32 bytes by memcpy is not made into.
  __attribute__((target("avx2"))) static void copy(char* to, const char* from) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  }
  __attribute__((target("avx2"))) void fill_spaces(char* to) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), spaces);
  }
  __attribute__((target("avx2"))) static Amount read(const char* text, const char* end) {
    return Avx2Blocks().read_amount(text, end);
  }
};

// For each count of whole digits, 1 to 6: the shuffle that moves them and the two cents digits
// (leaving out the full stop) to end the first eight bytes, behind zeros. Text that starts with
// the full stop reads as 0, as it does the general way.
struct AmountShuffles {
  int8_t order[7][16];
};

constexpr AmountShuffles make_amount_shuffles() {
  AmountShuffles shuffles{};
  for (int whole = 0; whole <= 6; ++whole) {
    int lead = 8 - (whole + 2);
    for (int i = 0; i < 16; ++i) {
      int digit = i - lead;
      shuffles.order[whole][i] = static_cast<int8_t>(whole == 0 || i < lead || i >= 8 ? -128
                                                     : digit < whole                  ? digit
                                                                                      : digit + 1);
    }
  }
  return shuffles;
}

alignas(16) constexpr AmountShuffles amount_shuffles = make_amount_shuffles();

// A branch to the general reader. Told that it is rare, Clang keeps the pass's values in
// registers across the common way and saves them only on the rare one; GCC does so unasked and
// lays the pass out worse when told.
#if defined(__clang__)
#define MIVO_RARELY(condition) __builtin_expect(condition, 0)
#else
#define MIVO_RARELY(condition) (condition)
#endif

// The general reader for a wide path, which hands its result back through memory: Clang inlines
// no function into one built for a wider processor when it calls another for a narrower one
// that returns a structure, as the general reader does.
__attribute__((noinline)) void read_general(const char* text, const char* end, Amount* amount) {
  *amount = read_entry_amount(text, end);
}

inline Amount read_general(const char* text, const char* end) {
  Amount amount;
  read_general(text, end, &amount);
  return amount;
}

// The common form (up to six digits, a full stop and two digits) in 16 bytes at once: the
// first full stop is found by a comparison, the digits around it are put in place by one
// shuffle, checked to be digits and joined by three multiply-adds; anything else the general
// way. The byte at `end` is no digit or full stop, so a form that checks lies in the line.
Amount Sse41Amounts::read_amount(const char* text, const char* end) const {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  uint64_t points = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, point)));
  uint64_t whole = static_cast<uint64_t>(__builtin_ctzll(points | uint64_t{1} << 16));
  if (MIVO_RARELY(whole > 6)) return read_general(text, end);
  const __m128i order =
      _mm_load_si128(reinterpret_cast<const __m128i*>(amount_shuffles.order[whole]));
  const __m128i placed = _mm_shuffle_epi8(_mm_sub_epi8(bytes, zero_digit), order);
  if (MIVO_RARELY(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(placed, nine), placed)) != 0xFFFF))
    return read_general(text, end);
  const __m128i pairs = _mm_maddubs_epi16(placed, tens);
  const __m128i fours = _mm_madd_epi16(pairs, hundreds);
  const __m128i eight = _mm_madd_epi16(_mm_packus_epi32(fours, fours), ten_thousands);
  return {static_cast<uint32_t>(_mm_cvtsi128_si32(eight)), true};
}
#endif

#if MIVO_NEON_SCAN
// The classes of the AVX2 way, by NEON's 16-byte table lookups; the masks of four 8-byte
// groups are gathered into 32 bits by three pairwise additions of their bits.
struct NeonBlocks : ScalarWork {
  static constexpr uint8_t low_table[16] = {MIVO_LOW_CLASSES};
  static constexpr uint8_t high_table[16] = {MIVO_HIGH_CLASSES};
  static constexpr uint8_t bit_table[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                            1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t low_classes, high_classes, low_half, bits;
  // Made in the constructor: Clang's NEON loads are statement expressions, which a default
  // member initializer may not hold.
  NeonBlocks()
      : low_classes(vld1q_u8(low_table)),
        high_classes(vld1q_u8(high_table)),
        low_half(vdupq_n_u8(0x0F)),
        bits(vld1q_u8(bit_table)) {}
  uint8x16_t matters(const char* p) const {
    const uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
    const uint8x16_t low = vqtbl1q_u8(low_classes, vandq_u8(v, low_half));
    const uint8x16_t high = vqtbl1q_u8(high_classes, vshrq_n_u8(v, 4));
    return vandq_u8(vtstq_u8(low, high), bits);
  }
  uint32_t classify(const char* p) const {
    uint8x16_t sums = vpaddq_u8(matters(p), matters(p + 16));
    sums = vpaddq_u8(sums, sums);
    sums = vpaddq_u8(sums, sums);
    return vgetq_lane_u32(vreinterpretq_u32_u8(sums), 0);
  }
};
#endif

// Writes a line of `size` bytes at `put`, then for a summed one its padding up to the column
// (at least one space) and the column, and the line end; returns where the line ends. Bytes
// are copied 64 at a time, and up to 64 bytes past the line end may be written.
template <typename Blocks>
inline char* write_line(const Blocks& blocks, char* put, const char* text, size_t size, bool summed,
                        size_t sum_position, int64_t balance) {
  Blocks::copy(put, text);
  Blocks::copy(put + 32, text + 32);
  for (size_t i = 64; i < size; i += 32) Blocks::copy(put + i, text + i);
  char* after = put + size;
  if (summed) {
    char* column = put + sum_position > after + 1 ? put + sum_position : after + 1;
    blocks.fill_spaces(after);
    for (char* p = after + 32; p < column; p += 32) blocks.fill_spaces(p);
    after = write_balance_column(column, balance);
  }
  memcpy(after, "\r\n", 2);
  return after + 2;
}

// Where the first bar of a line starting at `text` cuts it: where the white space before the
// bar begins, or the bar itself when there is none (then the bar becomes an apostrophe).
inline char* cut_at_bar(const char* text, char* bar) {
  char* cut = bar;
  while (cut > text && is_space(cut[-1])) --cut;
  return cut;
}

// Records the "=", "+" or "-" at `at`; a "+" or "-" must not be the first byte of its line.
inline void note_mark(EntryMarks& marks, const char* at) {
  if (*at == '=') {
    if (marks.reset == nullptr) marks.reset = at + 1;
  } else if (at[-1] == ' ' && is_digit(at[1])) {
    const char*& first = *at == '+' ? marks.plus : marks.minus;
    if (first == nullptr) first = at + 1;
  }
}

// scan_line through a classifier: the line's bytes are looked at 32 at a time. Carriage
// returns and Ctrl-Z, which a line read the long way no longer holds, are ordinary bytes here.
template <typename Blocks>
inline bool scan_line_with(const Blocks& blocks, Line& line, char* limit, LineScan& scan) {
  char* cut = nullptr;
  for (char* p = line.text; p < limit; p += 32) {
    for (uint32_t mask = blocks.classify(p); mask != 0; mask &= mask - 1) {
      char* at = p + __builtin_ctz(mask);
      char c = *at;
      if (c == '\n') {
        scan.line_end = at;
        if (cut == nullptr) line.size = static_cast<size_t>(at - line.text);
        return true;
      }
      if (cut != nullptr || c == '\r' || c == ctrl_z) continue;
      if (c != '|') {
        if (c == '=' || at > line.text) note_mark(scan.marks, at);
      } else if (scan.apostrophe == nullptr) {
        char* end = cut_at_bar(line.text, at);
        if (end == at) {
          *at = '\'';
          scan.apostrophe = at;
        } else {
          cut = end;
          line.size = static_cast<size_t>(end - line.text);
        }
      }
    }
  }
  scan.line_end = limit;
  if (cut == nullptr) line.size = static_cast<size_t>(limit - line.text);
  return false;
}

// The pass over the lines that lie whole in [from, end): the bytes are classified 64 at a time,
// each block once, and the bytes that matter handled in order as they come, line after line.
// It handles the lines of entries, resets and old columns; at a line with anything else that
// matters (a bar that becomes an apostrophe, a carriage return or Ctrl-Z) it stops, and that
// line goes the long way. The byte before `from` must be a line feed or no space.
template <typename Blocks, bool writing, bool starred_only>
inline char* pass_lines_with(LedgerState& state, const RunSettings& settings, char* from,
                             char* end) {
  const Blocks blocks;
  const size_t sum_position = static_cast<size_t>(settings.sum_position);
  // Room a line needs in the output beyond its own bytes: padding, column, line end, and the
  // bytes that copying in blocks writes past them.
  const size_t line_room = sum_position + 1 + figure_text_max + 2 + 64;
  // The output's buffer in locals, which the bytes written cannot alias.
  TextStream& out = state.output;
  char* out_data = out.data;
  char* put = out_data + out.filled;
  // A line of `size` bytes fits when put + size is below this.
  auto limit_of = [&]() {
    return out.capacity >= line_room ? out_data + (out.capacity - line_room) : out_data;
  };
  char* put_limit = limit_of();
  int64_t balance = state.balance;
  int64_t line_number = state.line_number;
  // Before a fatal exit, which names the line and delivers what a direct output holds.
  auto update_state = [&] {
    state.balance = balance;
    state.line_number = line_number;
    if (writing) out.filled = static_cast<size_t>(put - out_data);
  };

  // The bytes that matter, 64 at a time: the next one's place, or null after `end`.
  char* block = from;
  uint64_t mask = blocks.classify(block) | uint64_t{blocks.classify(block + 32)} << 32;
  auto next = [&]() -> char* {
    while (mask == 0) {
      block += 64;
      if (block >= end) return nullptr;
      mask = blocks.classify(block) | uint64_t{blocks.classify(block + 32)} << 32;
    }
    char* at = block + __builtin_ctzll(mask);
    mask &= mask - 1;
    return at;
  };

  char* line = from;  // the first byte of the line being looked at
  // The amount of its entry: of the first "+" marker, else of the first "-" marker. Which of
  // the two it is, the byte before it tells, so that one register holds both.
  const char* entry = nullptr;
  auto read = [&](const char* text, const char* text_end) {
    return blocks.read_amount(text, text_end);
  };
  auto out_of_range = [&] {
    update_state();
    die_out_of_range(state);
  };
  // At the line's first bar, `at`: where its text ends, with `at` moved on to its line feed; or
  // null when it goes the long way (the bar becomes an apostrophe, a carriage return or Ctrl-Z
  // follows, or the line goes on past `end`).
  auto cut_line = [&](char*& at) -> char* {
    char* text_end = cut_at_bar(line, at);
    if (text_end == at) return nullptr;
    // Nothing but the line's end matters any more.
    while ((at = next()) != nullptr && *at != '\n')
      if (*at < ' ') return nullptr;
    return at != nullptr ? text_end : nullptr;
  };
  // Writes the line out and goes on to the next, after the line feed at `at`.
  auto end_line = [&](char* at, char* text_end, bool summed) {
    if (writing) {
      size_t size = static_cast<size_t>(text_end - line);
      if (put + size >= put_limit) {
        out.filled = static_cast<size_t>(put - out_data);
        put = output_room(out, size + line_room);
        out_data = out.data;
        put_limit = limit_of();
      }
      put = write_line(blocks, put, line, size, summed, sum_position, balance);
    }
    line = at + 1;
    entry = nullptr;
  };

  for (char* at; (at = next()) != nullptr;) {
    char c = *at;
    char* text_end = at;  // where the line's text ends
    if (c != '\n') {
      if (static_cast<unsigned char>(c - '+') <= '-' - '+') {  // "+" or "-" (a comma is none)
        if (at[-1] == ' ' && is_digit(at[1]) &&
            (entry == nullptr || (c == '+' && entry[-1] == '-')))
          entry = at + 1;
        continue;
      }
      if (c == '=') {
        // A reset: the balance becomes its amount, and no marker counts any more.
        const char* reset = at + 1;
        while ((at = next()) != nullptr && (c = *at) != '\n' && c != '|')
          if (c < ' ') goto stop;
        if (at == nullptr) break;
        text_end = at;
        if (c == '|' && (text_end = cut_line(at)) == nullptr) break;
        ++line_number;
        Amount amount = read(reset, text_end);
        if (!amount.in_range) out_of_range();
        balance = amount.cents;
        end_line(at, text_end, false);
        continue;
      }
      if (c != '|' || (text_end = cut_line(at)) == nullptr) break;
    }

    ++line_number;
    if (entry == nullptr ||
        (starred_only && memchr(line, '*', static_cast<size_t>(text_end - line)) == nullptr)) {
      end_line(at, text_end, false);
      continue;
    }
    apply_entry_amount(balance, entry, text_end, read, out_of_range);
    end_line(at, text_end, true);
  }
stop:
  update_state();
  return line;
}

// Each path, with everything it calls made part of it, for the width of its processor. Its
// four passes (writing or not, with -* or not) are functions of their own, so that each has
// only its own registers to keep on the stack.
#define MIVO_PASS(name, Blocks, attributes, writing, starred)                     \
  attributes __attribute__((noinline)) char* pass_##name##_##writing##_##starred( \
      LedgerState& state, const RunSettings& settings, char* from, char* end) {   \
    return pass_lines_with<Blocks, writing, starred>(state, settings, from, end); \
  }
#define MIVO_BLOCK_PATH(name, Blocks, attributes)                                             \
  attributes bool scan_##name(Line& line, char* limit, LineScan& scan) {                      \
    return scan_line_with(Blocks(), line, limit, scan);                                       \
  }                                                                                           \
  MIVO_PASS(name, Blocks, attributes, true, true)                                             \
  MIVO_PASS(name, Blocks, attributes, true, false)                                            \
  MIVO_PASS(name, Blocks, attributes, false, true)                                            \
  MIVO_PASS(name, Blocks, attributes, false, false)                                           \
  char* pass_##name(LedgerState& state, const RunSettings& settings, char* from, char* end) { \
    bool writing = state.output.mode == 'w';                                                  \
    if (settings.starred_only)                                                                \
      return writing ? pass_##name##_true_true(state, settings, from, end)                    \
                     : pass_##name##_false_true(state, settings, from, end);                  \
    return writing ? pass_##name##_true_false(state, settings, from, end)                     \
                   : pass_##name##_false_false(state, settings, from, end);                   \
  }

MIVO_BLOCK_PATH(plain, PlainBlocks, __attribute__((flatten)))
#if MIVO_NEON_SCAN
MIVO_BLOCK_PATH(neon, NeonBlocks, __attribute__((flatten)))
#endif
#if MIVO_X86_SCAN
MIVO_BLOCK_PATH(sse2, Sse2Blocks, __attribute__((flatten)))
MIVO_BLOCK_PATH(sse41, Sse41Blocks, __attribute__((target("sse4.1"), flatten)))
MIVO_BLOCK_PATH(avx2, Avx2Blocks, __attribute__((target("avx2,bmi,bmi2"), flatten)))
#endif

// The reference the others are checked against: no pass at all, every line read the long way.
char* pass_none(LedgerState&, const RunSettings&, char* from, char*) {
  return from;
}

const BlockPath paths[] = {
    {"line by line", scan_plain, pass_none, read_entry_amount},
    {"plain", scan_plain, pass_plain, PlainBlocks::read},
#if MIVO_NEON_SCAN
    {"neon", scan_neon, pass_neon, NeonBlocks::read},
#endif
#if MIVO_X86_SCAN
    {"sse2", scan_sse2, pass_sse2, Sse2Blocks::read},
    {"sse4.1", scan_sse41, pass_sse41, Sse41Blocks::read},
    {"avx2", scan_avx2, pass_avx2, Avx2Blocks::read},
#endif
};

// Every path but SSE4.1 and AVX2 runs on every processor the build is for; every processor with
// AVX2 has SSE4.1 too.
size_t runnable_paths() {
#if MIVO_X86_SCAN
  ProcessorSupport support = processor_support();
  if (!support.sse41) return std::size(paths) - 2;
  if (!support.avx2) return std::size(paths) - 1;
#endif
  return std::size(paths);
}

}  // namespace

size_t block_path_count() {
  static const size_t count = runnable_paths();
  return count;
}

const BlockPath& block_path(size_t index) {
  return paths[index];
}

// The widest path this processor can run, unless a test chose another.
static size_t chosen_path = block_path_count() - 1;

const BlockPath& chosen_block_path() {
  return paths[chosen_path];
}

void use_block_path(size_t index) {
  chosen_path = index;
}
