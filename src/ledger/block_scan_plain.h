#pragma once

// The byte classes every way of looking at bytes shares, and the plain way, one byte at a
// time through a table. Included by block_scan.cpp alone, inside its unnamed namespace.
// Needs <cstdint>, <cstring>, ledger/amount.h and ledger/chars.h.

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
