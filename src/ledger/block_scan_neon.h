#pragma once

// The way of looking at bytes on 64-bit ARM, with NEON. Included by block_scan.cpp alone,
// inside its unnamed namespace, after block_scan_plain.h and <arm_neon.h>.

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
