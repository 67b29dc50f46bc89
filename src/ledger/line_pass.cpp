#include "ledger/line_pass.h"

#include "ledger/block_scan.h"
#include "ledger/chars.h"
#include "ledger/entry.h"
#include "ledger/fatal.h"
#include "ledger/words.h"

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

bool scan_line(Line& line, char* limit, LineScan& scan) {
  return chosen_block_path().scan(line, limit, scan);
}

// Hands out the next line read the long way, stripped of its line end and old column, with
// the marks of its entry; returns false at the end of the input.
static bool next_line(TextStream& in, Line& line, LineScan& scan) {
  if (!read_line(in, line)) return false;
  scan = LineScan();
  scan_line(line, line.text + line.size, scan);
  return true;
}

[[noreturn]] static void refuse_ctrl_z_line(const TextStream& in, int64_t line) {
  die(status_failure, in.path, ctrl_z_words, line_number_text(line).text, ctrl_z_words_after,
      "run again.");
}

// Reading stops at a Ctrl-Z, so an update of the ledger in place would lose for good the lines
// after one; a separate output loses nothing, the input being still there. It is told once
// every line before the Ctrl-Z has been through the pass, so that a fault on an earlier line
// is the one named, and before the output's new file is made (for a ledger whose new text
// fits the output's buffer), so that nothing is left of it and no full disk hides the reason.
// The rest of the file is read on from where the pass stopped, never again from its start.
static void refuse_lines_after_ctrl_z(LedgerState& state) {
  TextStream& in = state.input;
  if (!in.ctrl_z_met || !output_is_input(in, state.output) || !text_after_ctrl_z(in)) return;
  refuse_ctrl_z_line(in, state.line_number + (in.ctrl_z_in_line ? 0 : 1));
}

int run_ledger(LedgerState& state, const RunSettings& settings) {
  TextStream& in = state.input;
  TextStream& out = state.output;
  bool writing = out.mode == 'w';
  const PassLines pass_lines = chosen_block_path().pass;
  LineScan scan;
  for (;;) {
    // The lines that lie whole in the bytes read go in one loop; a line that goes on past
    // them, or the last one without a line feed, the long way.
    take_input(in, pass_lines(state, settings, pending_input(in), pending_input_end(in)));
    if (!next_line(in, state.line, scan)) break;
    ++state.line_number;
    const Line& line = state.line;
    bool summed = apply_entry(state, settings, scan.marks, line.text, line.text + line.size);
    if (!writing) continue;
    write_bytes(out, line.text, line.size);
    if (summed) append_balance(out, line.size, settings.sum_position, state.balance);
    write_bytes(out, "\r\n", 2);
  }
  if (writing) refuse_lines_after_ctrl_z(state);
  close_file(state.input);
  finish_output(state.output);
  return 0;
}
