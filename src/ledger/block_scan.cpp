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

// Each family's way of looking at bytes has a file of its own; the pass over them is below.
#include "ledger/block_scan_plain.h"
#if MIVO_X86_SCAN
#include "ledger/block_scan_x86.h"
#endif
#if MIVO_NEON_SCAN
#include "ledger/block_scan_neon.h"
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
      if (c == '\r' || c == ctrl_z) {
        scan.taken_out = true;
        continue;
      }
      if (cut != nullptr) continue;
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

// Asked once. mivo runs on one thread, so the count is kept without the lock that a function's
// own static would take (and the futex call behind that lock).
static size_t path_count = 0;

size_t block_path_count() {
  if (path_count == 0) path_count = runnable_paths();
  return path_count;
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
