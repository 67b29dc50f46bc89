/*
 * Decodes UTF-8 one sequence at a time and converts between byte offsets and the client's
 * character counts. byte_offset turns a count into a byte, position_units turns text into a count;
 * for UTF-16 both step over a broken byte as one unit, so neither walk can stall.
 */
#include "lsp/positions.h"

size_t utf8_sequence_size(std::string_view bytes, size_t at) {
  unsigned char c = static_cast<unsigned char>(bytes[at]);
  size_t size = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // The length is checked before the loop reads the following bytes. Leads C0 and C1 could only
  // spell ASCII in two bytes.
  if (size == 0 || at + size > bytes.size() || (size == 2 && c < 0xC2)) return 0;
  for (size_t k = 1; k < size; ++k)
    if ((static_cast<unsigned char>(bytes[at + k]) & 0xC0) != 0x80) return 0;
  unsigned char next = size > 1 ? static_cast<unsigned char>(bytes[at + 1]) : 0;
  // Bounds on the second byte: E0 80 would be overlong, ED A0 starts the surrogates at U+D800, and
  // F4 90 would pass U+10FFFF.
  if ((size == 3 && c == 0xE0 && next < 0xA0) || (size == 3 && c == 0xED && next >= 0xA0) ||
      (size == 4 && c == 0xF0 && next < 0x90) ||
      (size == 4 && (c > 0xF4 || (c == 0xF4 && next >= 0x90))))
    return 0;
  return size;
}

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0, size = 0; i < bytes.size(); i += size)
    if ((size = utf8_sequence_size(bytes, i)) == 0) return false;
  return true;
}

namespace {

// One character at `at`: its bytes and its UTF-16 code units (a byte that is no sequence is one
// of each, as a client shows it as one stand-in).
struct Character {
  size_t bytes, units;
};

Character character_at(std::string_view text, size_t at) {
  size_t size = utf8_sequence_size(text, at);
  if (size == 0) return {1, 1};
  return {size, size == 4 ? size_t{2} : size_t{1}};
}

}  // namespace

size_t byte_offset(std::string_view line, size_t character, bool utf8) {
  if (utf8) return character < line.size() ? character : line.size();
  size_t units = 0, i = 0;
  // A count inside a surrogate pair ends after the whole character: with a 4-byte character first,
  // counts 1 and 2 both give byte 4.
  while (i < line.size() && units < character) {
    Character c = character_at(line, i);
    units += c.units;
    i += c.bytes;
  }
  return i;
}

size_t position_units(std::string_view text, bool utf8) {
  if (utf8) return text.size();
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // the common case, without the decoder
      ++units;
      ++i;
      continue;
    }
    Character each = character_at(text, i);
    units += each.units;
    i += each.bytes;
  }
  return units;
}
