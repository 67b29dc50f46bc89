#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/run_settings.h"

// A ledger held in memory, as an editor holds it, passed over line by line as mivo passes over
// its file: carriage returns dropped, reading stopped at a Ctrl-Z, each old balance column
// stripped, each entry summed. What mivo would write is kept line by line, so that a caller can
// tell which lines an update changes. Nothing is written anywhere and nothing ends the process.

// Why an update of the text would be refused, as mivo refuses it.
enum class TextRefusal {
  none,
  out_of_range,       // an amount, or the running balance, beyond 64-bit cents
  text_after_ctrl_z,  // reading stops at a Ctrl-Z: an update in place would lose what follows
};

// One line of the text as read, counted from 0.
struct PassedLine {
  std::string written;  // what mivo writes for the line, without its line end (if kept)
  bool summed = false;  // whether the line got a balance column
  int64_t balance = 0;  // the running balance after the line, in cents
  // Where the line's entry is read, counted in its bytes without carriage returns: the
  // amount's first digit after "+", "-" or "=" (`sign`), or no sign (0) for a line without one.
  char sign = 0;
  uint32_t amount_at = 0;
  size_t start = 0;  // where the line starts in the text
};

struct TextPass {
  std::vector<PassedLine> lines;  // every line read; on a refusal, those before it
  int64_t balance = 0;            // the final balance, in cents
  TextRefusal refusal = TextRefusal::none;
  int64_t refusal_line = 0;  // the line refused, counted from 1
  // An amount out of range: where it is read in its line (as PassedLine::amount_at).
  uint32_t refusal_amount_at = 0;
};

// Passes over `text` with the switches of `settings` (its paths are not used). Without
// `keep_written`, each line's `written` is left empty: the balances alone, sooner.
TextPass pass_text(std::string_view text, const RunSettings& settings, bool keep_written = true);

// pass_text into `pass`, whose room for lines is kept: a text passed over again and again (as
// an editor changes it) costs no new memory.
void pass_text_into(TextPass& pass, std::string_view text, const RunSettings& settings,
                    bool keep_written);

// Brings `pass`, made by pass_text_into over a text that `text` equals in its first
// `unchanged_before` bytes (with the same settings), to `text`: the lines before the one that
// holds the change are kept, and the pass goes on from that line.
void resume_pass(TextPass& pass, std::string_view text, size_t unchanged_before,
                 const RunSettings& settings, bool keep_written);

// The balance column mivo writes for a balance: the bar, then the figure.
std::string balance_column(int64_t balance);

// The bytes mivo writes for a pass without a refusal: every line with CR LF.
std::string written_text(const TextPass& pass);
