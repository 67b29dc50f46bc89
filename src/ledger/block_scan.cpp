#include "ledger/block_scan.h"

#if defined(__x86_64__) && !defined(MIVO_PLAIN_SCAN)
#include <immintrin.h>
#define MIVO_X86_SCAN 1
#if defined(__GLIBC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
// The C library has asked the processor already; asking again costs a start-up in a virtual
// machine, where each question traps to the host. (Its header is C that only GCC takes as C++.)
#include <sys/platform/x86.h>
#define MIVO_HAS_AVX2() CPU_FEATURE_ACTIVE(AVX2)
#else
#define MIVO_HAS_AVX2() __builtin_cpu_supports("avx2")
#endif
#endif

#include <cstdint>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/entry.h"

namespace {

// Handles the bar, "=", "+" or "-" at `at`; returns true once the line's old column has been
// cut off, after which only the line's end matters.
inline bool note_byte(Line& line, char* at, LineScan& scan, bool& bar_seen, bool& cut) {
  if (*at != '|') {
    record_mark(scan.marks, line.text, at);
    return false;
  }
  if (bar_seen) return false;
  bar_seen = true;
  cut = cut_bar(line, at);
  if (!cut) scan.apostrophe = at;
  return cut;
}

char* scan_plain(Line& line, char* limit, LineScan& scan, bool& cut) {
  bool bar_seen = false;
  for (char* p = line.text; p < limit; ++p) {
    char c = *p;
    if (c == '\n') return p;
    if ((c == '|' || c == '=' || c == '+' || c == '-') && note_byte(line, p, scan, bar_seen, cut))
      return p;
  }
  return nullptr;
}

#if MIVO_X86_SCAN
// Goes through the bytes whose bits are set in `mask`, from the block at `p`; returns the line
// feed or the cutting bar, or nullptr when the block holds neither.
inline char* note_hits(unsigned mask, char* p, Line& line, LineScan& scan, bool& bar_seen,
                       bool& cut) {
  for (; mask != 0; mask &= mask - 1) {
    char* at = p + __builtin_ctz(mask);
    if (*at == '\n' || note_byte(line, at, scan, bar_seen, cut)) return at;
  }
  return nullptr;
}

// Sixteen bytes at a time: most bytes of a line are of no interest, and the zero bytes behind
// the buffered input end the last block harmlessly.
char* scan_sse2(Line& line, char* limit, LineScan& scan, bool& cut) {
  bool bar_seen = false;
  const __m128i lf = _mm_set1_epi8('\n'), bar = _mm_set1_epi8('|'), equals = _mm_set1_epi8('=');
  const __m128i plus = _mm_set1_epi8('+'), minus = _mm_set1_epi8('-');
  for (char* p = line.text; p < limit; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, bar)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, equals),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, minus))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask == 0) continue;
    if (char* end = note_hits(mask, p, line, scan, bar_seen, cut)) return end;
  }
  return nullptr;
}

// Thirty-two bytes at a time, on processors that have AVX2.
__attribute__((target("avx2"))) char* scan_avx2(Line& line, char* limit, LineScan& scan,
                                                bool& cut) {
  bool bar_seen = false;
  const __m256i lf = _mm256_set1_epi8('\n'), bar = _mm256_set1_epi8('|');
  const __m256i equals = _mm256_set1_epi8('='), plus = _mm256_set1_epi8('+');
  const __m256i minus = _mm256_set1_epi8('-');
  for (char* p = line.text; p < limit; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hits = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, bar)),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, equals),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, plus), _mm256_cmpeq_epi8(v, minus))));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    if (mask == 0) continue;
    if (char* end = note_hits(mask, p, line, scan, bar_seen, cut)) return end;
  }
  return nullptr;
}
#endif

// Classifiers of 32 bytes for the pass: a mask of the line feeds and one of the bytes that
// matter before an old column is cut (bar, "=", "+", "-"), bit i for the byte at p + i.
struct PlainBlocks {
  void classify(const char* p, uint32_t& lf, uint32_t& hits) const {
    uint32_t l = 0, h = 0;
    for (unsigned i = 0; i < 32; ++i) {
      char c = p[i];
      l |= static_cast<uint32_t>(c == '\n') << i;
      h |= static_cast<uint32_t>(c == '|' || c == '=' || c == '+' || c == '-') << i;
    }
    lf = l;
    hits = h;
  }
};

#if MIVO_X86_SCAN
struct Sse2Blocks {
  static uint32_t half(const char* p, uint32_t& lf) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    lf = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    __m128i h = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('|')), _mm_cmpeq_epi8(v, _mm_set1_epi8('='))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
    return static_cast<uint32_t>(_mm_movemask_epi8(h));
  }
  void classify(const char* p, uint32_t& lf, uint32_t& hits) const {
    uint32_t lf_low, lf_high;
    hits = half(p, lf_low) | half(p + 16, lf_high) << 16;
    lf = lf_low | lf_high << 16;
  }
};

// The bytes compared with, made once for a whole buffer of lines.
struct Avx2Blocks {
  __m256i lf_bytes, bar, equals, plus, minus;
  __attribute__((target("avx2"))) Avx2Blocks()
      : lf_bytes(_mm256_set1_epi8('\n')),
        bar(_mm256_set1_epi8('|')),
        equals(_mm256_set1_epi8('=')),
        plus(_mm256_set1_epi8('+')),
        minus(_mm256_set1_epi8('-')) {}
  __attribute__((target("avx2"))) void classify(const char* p, uint32_t& lf, uint32_t& hits) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    lf = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf_bytes)));
    __m256i h =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, bar), _mm256_cmpeq_epi8(v, equals)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, plus), _mm256_cmpeq_epi8(v, minus)));
    hits = static_cast<uint32_t>(_mm256_movemask_epi8(h));
  }
};
#endif

// Copies `size` bytes 32 at a time; up to 31 bytes after each end are read and written too.
inline void copy_blocks(char* to, const char* from, size_t size) {
  for (size_t i = 0; i < size; i += 32) memcpy(to + i, from + i, 32);
}

inline void fill_spaces(char* to, size_t size) {
  static const char spaces[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (size_t i = 0; i < size; i += 32) memcpy(to + i, spaces, 32);
}

// Writes a line, for a summed one its padding and balance column, and the line end, with one
// look at the room left in the output.
inline void write_line(TextStream& out, const char* text, size_t size, bool summed,
                       int32_t sum_position, int64_t balance) {
  size_t bar = static_cast<size_t>(sum_position);
  size_t pad = !summed ? 0 : size + 1 < bar ? bar - size : 1;
  char* room = output_room(out, size + pad + figure_text_max + 2 + 32);
  copy_blocks(room, text, size);
  char* at = room + size;
  if (summed) {
    fill_spaces(at, pad);
    at += pad;
    at += format_balance_column(at, balance);
  }
  memcpy(at, "\r\n", 2);
  out.filled = static_cast<size_t>(at + 2 - out.data);
}

// Applies a line's entry to the running balance; returns true when the line is summed. The
// common line, with a "+" or "-" marker and no "=", is handled here; the rest, and an amount
// or a sum out of range, as apply_entry does.
inline bool apply_marks(LedgerState& state, const RunSettings& settings, char* text, size_t size,
                        const EntryMarks& marks) {
  if (marks.reset == nullptr && !settings.starred_only) {
    if (marks.plus == nullptr && marks.minus == nullptr) return false;
    bool adds = marks.plus != nullptr;
    Amount amount = read_entry_amount(adds ? marks.plus : marks.minus, text + size);
    int64_t sum;
    bool overflows = adds ? __builtin_add_overflow(state.balance, amount.cents, &sum)
                          : __builtin_sub_overflow(state.balance, amount.cents, &sum);
    if (amount.in_range && !overflows) {
      state.balance = sum;
      return true;
    }
  }
  state.line = Line{text, size};
  return apply_entry(state, settings, marks);
}

template <typename Blocks>
inline char* pass_lines_with(LedgerState& state, const RunSettings& settings, char* from,
                             char* end) {
  TextStream& out = state.output;
  const bool writing = out.mode == 'w';
  const Blocks blocks;
  char* text = from;
  while (text < end) {
    EntryMarks marks;
    char* apostrophe = nullptr;
    char* cut = nullptr;  // where the line ends when an old column was cut off
    char* line_end = nullptr;
    bool bar_seen = false;
    for (char* q = text; line_end == nullptr; q += 32) {
      if (q >= end) {
        // The line goes on past the bytes read: it is left as it was for the long way.
        if (apostrophe != nullptr) *apostrophe = '|';
        return text;
      }
      uint32_t lf, hits;
      blocks.classify(q, lf, hits);
      uint32_t before_lf = lf != 0 ? (lf & (0 - lf)) - 1 : ~uint32_t{0};
      for (hits &= before_lf; hits != 0; hits &= hits - 1) {
        char* at = q + __builtin_ctz(hits);
        if (*at != '|') {
          record_mark(marks, text, at);
          continue;
        }
        if (bar_seen) continue;
        bar_seen = true;
        Line line{text, 0};
        if (cut_bar(line, at)) {
          // Nothing after the cut matters but the line's end.
          cut = text + line.size;
          line_end = static_cast<char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
          if (line_end == nullptr) return text;
          break;
        }
        apostrophe = at;
      }
      if (line_end == nullptr && lf != 0) line_end = q + __builtin_ctz(lf);
    }
    size_t size = static_cast<size_t>((cut != nullptr ? cut : line_end) - text);
    ++state.line_number;
    bool summed = apply_marks(state, settings, text, size, marks);
    if (writing) write_line(out, text, size, summed, settings.sum_position, state.balance);
    text = line_end + 1;
  }
  return text;
}

__attribute__((flatten)) char* pass_plain(LedgerState& state, const RunSettings& settings,
                                          char* from, char* end) {
  return pass_lines_with<PlainBlocks>(state, settings, from, end);
}

#if MIVO_X86_SCAN
__attribute__((flatten)) char* pass_sse2(LedgerState& state, const RunSettings& settings,
                                         char* from, char* end) {
  return pass_lines_with<Sse2Blocks>(state, settings, from, end);
}

__attribute__((target("avx2"), flatten)) char* pass_avx2(LedgerState& state,
                                                         const RunSettings& settings, char* from,
                                                         char* end) {
  return pass_lines_with<Avx2Blocks>(state, settings, from, end);
}
#endif

const LinePasser passers[] = {
    {"plain", pass_plain},
#if MIVO_X86_SCAN
    {"sse2", pass_sse2},
    {"avx2", pass_avx2},
#endif
};

const BlockScanner scanners[] = {
    {"plain", scan_plain},
#if MIVO_X86_SCAN
    {"sse2", scan_sse2},
    {"avx2", scan_avx2},
#endif
};

bool can_run(const BlockScanner& scanner) {
#if MIVO_X86_SCAN
  if (scanner.scan == scan_avx2) return MIVO_HAS_AVX2();
#endif
  (void)scanner;
  return true;
}

}  // namespace

size_t block_scanner_count() {
  size_t count = 0;
  for (const BlockScanner& scanner : scanners) count += can_run(scanner) ? 1 : 0;
  return count;
}

const BlockScanner& block_scanner(size_t index) {
  return scanners[index];
}

const LinePasser& line_passer(size_t index) {
  return passers[index];
}

// The widest path this processor can run, unless a test chose another.
static size_t chosen_path = block_scanner_count() - 1;

BlockScan chosen_block_scan() {
  return scanners[chosen_path].scan;
}

PassLines chosen_line_passer() {
  return passers[chosen_path].pass;
}

void use_block_path(size_t index) {
  chosen_path = index;
}
