#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/run_settings.h"

// A ledger held in memory, as an editor holds it, passed over line by line as mivo passes over
// its file: carriage returns dropped, reading stopped at a Ctrl-Z, each old balance column
// stripped, each entry summed. Each line's balance is kept, and what mivo would write for it
// can be handed to the caller line by line, so that a caller can tell which lines an update
// changes. Nothing is written anywhere and nothing ends the process.

// Why an update of the text would be refused, as mivo refuses it.
enum class TextRefusal {
  none,
  out_of_range,       // an amount, or the running balance, beyond 64-bit cents
  text_after_ctrl_z,  // reading stops at a Ctrl-Z: an update in place would lose what follows
};

// The balance column a summed line has as it is read: none, one that shows the running balance
// after the line (however it is spaced), or one that shows another figure, which an update
// would change.
enum class OldColumn : uint8_t { missing, current, stale };

// One line of the text as read, counted from 0.
struct PassedLine {
  size_t start = 0;     // where the line starts in the text
  int64_t balance = 0;  // the running balance after the line, in cents
  // Where the line's entry is read, counted in its bytes without carriage returns: the
  // amount's first digit after "+", "-" or "=" (`sign`), or no sign (0) for a line without one.
  uint32_t amount_at = 0;
  char sign = 0;
  bool summed = false;                    // whether the line gets a balance column
  OldColumn column = OldColumn::missing;  // for a summed line
};

struct TextPass {
  std::vector<PassedLine> lines;  // every line read; on a refusal, those before it
  int64_t balance = 0;            // the final balance, in cents
  TextRefusal refusal = TextRefusal::none;
  int64_t refusal_line = 0;  // the line refused, counted from 1
  // An amount out of range: where it is read in its line (as PassedLine::amount_at).
  uint32_t refusal_amount_at = 0;
  // Room the pass works in, kept from one pass to the next.
  std::string chunk, line_bytes, written;
};

// Takes what mivo writes for each line, without its line end, in order.
struct LineWriter {
  virtual void write_line(size_t index, std::string_view written) = 0;

 protected:
  ~LineWriter() = default;
};

// Passes over `text` with the switches of `settings` (its paths are not used), handing each
// line as mivo writes it to `writer`, if one is given.
TextPass pass_text(std::string_view text, const RunSettings& settings,
                   LineWriter* writer = nullptr);

// pass_text into `pass`, whose room is kept: a text passed over again and again (as an editor
// changes it) costs no new memory.
void pass_text_into(TextPass& pass, std::string_view text, const RunSettings& settings,
                    LineWriter* writer = nullptr);

// Brings `pass`, made by pass_text_into over a text that `text` equals in its first
// `unchanged_before` bytes (with the same settings), to `text`: the lines before the one that
// holds the change are kept, and the pass goes on from that line.
void resume_pass(TextPass& pass, std::string_view text, size_t unchanged_before,
                 const RunSettings& settings);

// The balance column mivo writes for a balance: the bar, then the figure.
std::string balance_column(int64_t balance);

// The bytes mivo writes for a text, every line with CR LF (for a text it would not refuse).
std::string written_text(std::string_view text, const RunSettings& settings);
