#pragma once

#include <cstddef>
#include <string_view>

// Positions as the client counts them: a line (counted from 0) and a character in that line,
// counted in UTF-16 code units, or in UTF-8 bytes when the client takes them. The text is
// UTF-8 (as the protocol sends it); every count here goes through one decoder.

// The size of the UTF-8 sequence at `at`, or 0 where none starts (a stray, overlong or cut
// sequence, or a surrogate).
size_t utf8_sequence_size(std::string_view bytes, size_t at);

// Whether the bytes are UTF-8: every sequence whole, shortest, and no surrogate.
bool is_utf8(std::string_view bytes);

// The byte of `line` at which a character count ends; a count past the end of the line is its
// end. A byte that starts no sequence counts as one character.
size_t byte_offset(std::string_view line, size_t character, bool utf8);

// The characters of UTF-8 text, as positions count them.
size_t position_units(std::string_view text, bool utf8);
