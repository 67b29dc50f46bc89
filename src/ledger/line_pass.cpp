#include "ledger/line_pass.h"

#include <cstring>

#include "ledger/chars.h"
#include "ledger/entry.h"

void cut_line_end(Line& line) {
  if (line.size > 0 && line.text[line.size - 1] == '\n') --line.size;
}

void cut_bar(Line& line) {
  char* bar = static_cast<char*>(memchr(line.text, '|', line.size));
  if (bar == nullptr) return;
  char* cut = bar;
  while (cut > line.text && is_space(cut[-1])) --cut;
  if (cut == bar) {
    *bar = '\'';
  } else {
    line.size = static_cast<size_t>(cut - line.text);
  }
}

int run_ledger(LedgerState& state, const RunSettings& settings) {
  TextStream& out = state.output;
  bool writing = out.fd >= 0;
  while (read_line(state.input, state.line)) {
    ++state.line_number;
    cut_line_end(state.line);
    cut_bar(state.line);
    bool summed = apply_entry(state, settings);
    if (!writing) continue;
    write_bytes(out, state.line.text, state.line.size);
    if (summed) append_balance(out, state.line.size, settings.sum_position, state.balance);
    write_bytes(out, "\r\n", 2);
  }
  close_file(state.input);
  close_file(state.output);
  return 0;
}
