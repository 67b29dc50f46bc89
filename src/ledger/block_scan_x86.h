#pragma once

// The ways of looking at bytes on x86-64: SSE2 (every such processor), SSE4.1 and AVX2, and
// the amount reader that takes 16 bytes at once. Included by block_scan.cpp alone, inside its
// unnamed namespace, after block_scan_plain.h and <immintrin.h>.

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
