#include "ledger/line_pass.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ledger/chars.h"
#include "ledger/entry.h"

bool cut_bar(Line& line, char* bar) {
  char* cut = bar;
  while (cut > line.text && is_space(cut[-1])) --cut;
  if (cut == bar) {
    *bar = '\'';
    return false;
  }
  line.size = static_cast<size_t>(cut - line.text);
  return true;
}

// Handles the bar, "=", "+" or "-" at `at`; returns true once the line's old column has been
// cut off, after which only the line's end matters.
static bool note_byte(Line& line, char* at, LineScan& scan, bool& bar_seen, bool& cut) {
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

// Returns the line feed or the bar that cuts the line, whichever comes first, or nullptr when
// neither comes before `limit`.
static char* scan_bytes(Line& line, char* limit, LineScan& scan, bool& cut) {
  bool bar_seen = false;
#if defined(__SSE2__)
  // Sixteen bytes at a time, so that a line is looked at once: most of its bytes are of no
  // interest, and the zero bytes behind the buffered input end the last block harmlessly.
  const __m128i lf = _mm_set1_epi8('\n'), bar = _mm_set1_epi8('|'), equals = _mm_set1_epi8('=');
  const __m128i plus = _mm_set1_epi8('+'), minus = _mm_set1_epi8('-');
  for (char* p = line.text; p < limit; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, bar)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, equals),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, minus))));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0;
         mask &= mask - 1) {
      char* at = p + __builtin_ctz(mask);
      if (*at == '\n' || note_byte(line, at, scan, bar_seen, cut)) return at;
    }
  }
#else
  for (char* p = line.text; p < limit; ++p) {
    char c = *p;
    if (c == '\n') return p;
    if ((c == '|' || c == '=' || c == '+' || c == '-') && note_byte(line, p, scan, bar_seen, cut))
      return p;
  }
#endif
  return nullptr;
}

bool scan_line(Line& line, char* limit, LineScan& scan) {
  bool cut = false;
  char* lf = scan_bytes(line, limit, scan, cut);
  if (lf != nullptr && *lf != '\n')
    lf = static_cast<char*>(memchr(lf, '\n', static_cast<size_t>(limit - lf)));
  scan.line_end = lf != nullptr ? lf : limit;
  if (!cut) line.size = static_cast<size_t>(scan.line_end - line.text);
  return lf != nullptr;
}

// Hands out the next line, stripped of its line end and old column, with the marks of its
// entry; returns false at the end of the input.
static bool next_line(TextStream& in, Line& line, LineScan& scan) {
  line.text = pending_input(in);
  scan = LineScan();
  if (scan_line(line, pending_input_end(in), scan)) {
    take_input(in, scan.line_end + 1);
    return true;
  }
  // The line goes on past the bytes read so far: read it whole, then look at it again as it was.
  if (scan.apostrophe != nullptr) *scan.apostrophe = '|';
  if (!read_line(in, line)) return false;
  scan = LineScan();
  scan_line(line, line.text + line.size, scan);
  return true;
}

int run_ledger(LedgerState& state, const RunSettings& settings) {
  TextStream& out = state.output;
  bool writing = out.mode == 'w';
  LineScan scan;
  while (next_line(state.input, state.line, scan)) {
    ++state.line_number;
    bool summed = apply_entry(state, settings, scan.marks);
    if (!writing) continue;
    write_bytes(out, state.line.text, state.line.size);
    if (summed) append_balance(out, state.line.size, settings.sum_position, state.balance);
    write_bytes(out, "\r\n", 2);
  }
  close_file(state.input);
  finish_output(state.output);
  return 0;
}
