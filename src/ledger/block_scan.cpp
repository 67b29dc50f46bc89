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
#include <iterator>

#include "ledger/amount.h"
#include "ledger/entry.h"

namespace {

// Classifiers of 32 bytes: a mask of the line feeds and one of the bytes that matter before an
// old column is cut (bar, "=", "+", "-"), bit i for the byte at p + i.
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

// scan_line through a classifier: the line's bytes are looked at 32 at a time.
template <typename Blocks>
inline bool scan_line_with(const Blocks& blocks, Line& line, char* limit, LineScan& scan) {
  bool bar_seen = false, cut = false;
  char* found = nullptr;  // the line feed, or the bar that cut the line
  for (char* p = line.text; p < limit && found == nullptr; p += 32) {
    uint32_t lf, hits;
    blocks.classify(p, lf, hits);
    for (uint32_t mask = lf | hits; mask != 0; mask &= mask - 1) {
      char* at = p + __builtin_ctz(mask);
      if (*at == '\n' || note_byte(line, at, scan, bar_seen, cut)) {
        found = at;
        break;
      }
    }
  }
  // Nothing after a cut matters but the line's end.
  char* lf = found;
  if (lf != nullptr && *lf != '\n')
    lf = static_cast<char*>(memchr(lf, '\n', static_cast<size_t>(limit - lf)));
  scan.line_end = lf != nullptr ? lf : limit;
  if (!cut) line.size = static_cast<size_t>(scan.line_end - line.text);
  return lf != nullptr;
}

template <typename Blocks>
inline char* pass_lines_with(LedgerState& state, const RunSettings& settings, char* from,
                             char* end) {
  TextStream& out = state.output;
  const bool writing = out.mode == 'w';
  const Blocks blocks;
  char* text = from;
  while (text < end) {
    Line line{text, 0};
    LineScan scan;
    if (!scan_line_with(blocks, line, end, scan)) {
      // The line goes on past the bytes read: it is left as it was for the long way.
      if (scan.apostrophe != nullptr) *scan.apostrophe = '|';
      return text;
    }
    ++state.line_number;
    state.line = line;
    bool summed = apply_entry(state, settings, scan.marks);
    if (writing)
      write_line(out, line.text, line.size, summed, settings.sum_position, state.balance);
    text = scan.line_end + 1;
  }
  return text;
}

// Each path, with everything it calls made part of it, for the width of its processor.
#define MIVO_BLOCK_PATH(name, Blocks, attributes)                                           \
  attributes bool scan_##name(Line& line, char* limit, LineScan& scan) {                    \
    return scan_line_with(Blocks(), line, limit, scan);                                     \
  }                                                                                         \
  attributes char* pass_##name(LedgerState& state, const RunSettings& settings, char* from, \
                               char* end) {                                                 \
    return pass_lines_with<Blocks>(state, settings, from, end);                             \
  }

MIVO_BLOCK_PATH(plain, PlainBlocks, __attribute__((flatten)))
#if MIVO_X86_SCAN
MIVO_BLOCK_PATH(sse2, Sse2Blocks, __attribute__((flatten)))
MIVO_BLOCK_PATH(avx2, Avx2Blocks, __attribute__((target("avx2"), flatten)))
#endif

const BlockPath paths[] = {
    {"plain", scan_plain, pass_plain},
#if MIVO_X86_SCAN
    {"sse2", scan_sse2, pass_sse2},
    {"avx2", scan_avx2, pass_avx2},
#endif
};

// Every path but AVX2 runs on every processor the build is for.
size_t runnable_paths() {
#if MIVO_X86_SCAN
  if (!MIVO_HAS_AVX2()) return std::size(paths) - 1;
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
