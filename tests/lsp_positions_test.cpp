// Positions as language clients count them, in UTF-16 code units or UTF-8 bytes, over every
// size of UTF-8 sequence.

#include "lsp/positions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One character of each kind, with its bytes and UTF-16 units.
struct Character {
  const char* name;
  std::string bytes;
  size_t units;
};

const std::vector<Character> characters = {
    {"ASCII", "a", 1},
    {"two bytes (é)", "\xC3\xA9", 1},
    {"three bytes led by 0xE0 (Thai ค)", "\xE0\xB8\x84", 1},
    {"three bytes led by 0xE0 (฿)", "\xE0\xB8\xBF", 1},
    {"three bytes led by 0xE4 (中)", "\xE4\xB8\xAD", 1},
    {"three bytes led by 0xEF (U+FFFD)", "\xEF\xBF\xBD", 1},
    {"four bytes (an emoji, a surrogate pair)", "\xF0\x9F\x98\x80", 2},
};

TEST(Positions, EachCharacterCountsItsBytesAndUnits) {
  for (const Character& c : characters) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_size(c.bytes, 0), c.bytes.size());
    EXPECT_EQ(position_units(c.bytes, false), c.units);
    EXPECT_EQ(position_units(c.bytes, true), c.bytes.size());
  }
}

// A line of every kind of character after every other: each character's start, counted in
// units, is found again at its byte, in both encodings, and a count past the end is the end.
TEST(Positions, EveryCharacterStartIsFoundAgainFromItsCount) {
  std::string line;
  std::vector<size_t> starts;
  for (const Character& a : characters)
    for (const Character& b : characters) {
      starts.push_back(line.size());
      line += a.bytes;
      starts.push_back(line.size());
      line += b.bytes;
    }
  starts.push_back(line.size());
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "UTF-16");
    for (size_t start : starts) {
      std::string_view before(line.data(), start);
      EXPECT_EQ(byte_offset(line, position_units(before, utf8), utf8), start);
    }
    size_t all = position_units(line, utf8);
    EXPECT_EQ(byte_offset(line, all + 1, utf8), line.size());
    EXPECT_EQ(byte_offset(line, static_cast<size_t>(-1), utf8), line.size());
  }
}

TEST(Positions, ThaiTextIsCountedInThreeByteCharacters) {
  // ค่าไฟ: five characters of three bytes each, then the amount.
  const std::string line = "\xE0\xB8\x84\xE0\xB9\x88\xE0\xB8\xB2\xE0\xB9\x84\xE0\xB8\x9F -5.50";
  EXPECT_EQ(position_units(line, false), 11u);
  EXPECT_EQ(byte_offset(line, 5, false), 15u);  // just before the blank
  EXPECT_EQ(byte_offset(line, 6, false), 16u);  // the sign
  EXPECT_EQ(line.substr(byte_offset(line, 6, false)), "-5.50");
}

TEST(Positions, BytesThatAreNoSequenceCountOneEach) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"a stray continuation byte", "\x80"},
               {"a cut sequence", "\xE0\xB8"},
               {"an overlong one", "\xC0\xAF"},
               {"a surrogate", "\xED\xA0\x80"},
               {"beyond U+10FFFF", "\xF4\x90\x80\x80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_utf8(c.bytes));
    EXPECT_EQ(utf8_sequence_size(c.bytes, 0), 0u);
    EXPECT_EQ(position_units(c.bytes, false), c.bytes.size());
    EXPECT_EQ(byte_offset(c.bytes, 1, false), 1u);
  }
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xE0\xB8\xBF \xF0\x9F\x98\x80"));
}

}  // namespace
