#include "ledger/ledger_text.h"

#include <algorithm>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/block_scan.h"
#include "ledger/chars.h"
#include "ledger/entry.h"
#include "ledger/line_pass.h"

// Whether the bytes hold anything but carriage returns, line feeds and Ctrl-Z: what a DOS
// file may carry after its end-of-file mark.
static bool holds_text(std::string_view bytes) {
  for (char c : bytes)
    if (c != '\r' && c != '\n' && c != ctrl_z) return true;
  return false;
}

TextPass pass_text(std::string_view text, const RunSettings& settings, bool keep_written) {
  TextPass pass;
  pass_text_into(pass, text, settings, keep_written);
  return pass;
}

// The pass from the line that starts at `from` on, with the balance before it, after the lines
// already in `pass`; then the refusal of text after a Ctrl-Z.
static void pass_lines_from(TextPass& pass, std::string_view text, size_t from, int64_t balance,
                            const RunSettings& settings, bool keep_written) {
  pass.refusal = TextRefusal::none;
  pass.refusal_line = 0;
  pass.refusal_amount_at = 0;
  size_t ctrl_z_at = text.find(ctrl_z);
  std::string_view read = text.substr(0, ctrl_z_at);
  // Each line is copied, without its carriage returns, where the scan may look past its end.
  std::string line_bytes;
  while (from < read.size()) {
    size_t lf = read.find('\n', from);
    size_t next = lf == std::string_view::npos ? read.size() : lf + 1;
    line_bytes.assign(read.data() + from, next - from);
    if (line_bytes.find('\r') != std::string::npos)
      line_bytes.erase(std::remove(line_bytes.begin(), line_bytes.end(), '\r'), line_bytes.end());
    size_t size = line_bytes.size();
    line_bytes.append(scan_slack, '\0');
    size_t line_start = from;
    from = next;
    if (size == 0) continue;  // only carriage returns: nothing of the line is left
    Line line{line_bytes.data(), size};
    LineScan scan;
    scan_line(line, line.text + line.size, scan);
    bool out_of_range = false;
    bool summed = apply_entry_with(balance, settings, scan.marks, line.text, line.text + line.size,
                                   [&] { out_of_range = true; });
    const char* entry = scan.marks.reset != nullptr  ? scan.marks.reset
                        : scan.marks.plus != nullptr ? scan.marks.plus
                                                     : scan.marks.minus;
    if (out_of_range) {
      pass.refusal = TextRefusal::out_of_range;
      pass.refusal_line = static_cast<int64_t>(pass.lines.size()) + 1;
      pass.refusal_amount_at = static_cast<uint32_t>(entry - line.text);
      return;
    }
    PassedLine passed;
    passed.start = line_start;
    if (entry != nullptr) {
      passed.sign = scan.marks.reset != nullptr ? '=' : entry[-1];
      passed.amount_at = static_cast<uint32_t>(entry - line.text);
    }
    if (keep_written) passed.written.assign(line.text, line.size);
    if (summed && keep_written) {
      size_t bar = static_cast<size_t>(settings.sum_position);
      passed.written.append(line.size + 1 < bar ? bar - line.size : 1, ' ');
      char column[figure_text_max];
      passed.written.append(column,
                            static_cast<size_t>(write_balance_column(column, balance) - column));
    }
    passed.summed = summed;
    passed.balance = balance;
    pass.lines.push_back(std::move(passed));
  }
  pass.balance = balance;
  if (ctrl_z_at != std::string_view::npos && holds_text(text.substr(ctrl_z_at + 1))) {
    pass.refusal = TextRefusal::text_after_ctrl_z;
    // The Ctrl-Z's own line: the one it ends, or the next when a line feed came just before.
    size_t last = read.find_last_not_of('\r');
    bool in_line = last != std::string_view::npos && read[last] != '\n';
    pass.refusal_line = static_cast<int64_t>(pass.lines.size()) + (in_line ? 0 : 1);
  }
}

void pass_text_into(TextPass& pass, std::string_view text, const RunSettings& settings,
                    bool keep_written) {
  pass.lines.clear();
  pass_lines_from(pass, text, 0, 0, settings, keep_written);
}

void resume_pass(TextPass& pass, std::string_view text, size_t unchanged_before,
                 const RunSettings& settings, bool keep_written) {
  if (pass.refusal != TextRefusal::none || pass.lines.empty()) {
    pass_text_into(pass, text, settings, keep_written);
    return;
  }
  // The first line that may have changed: the last that starts at or before the change.
  auto first = std::upper_bound(pass.lines.begin(), pass.lines.end(), unchanged_before,
                                [](size_t at, const PassedLine& line) { return at < line.start; });
  if (first != pass.lines.begin()) --first;
  size_t kept = static_cast<size_t>(first - pass.lines.begin());
  size_t from = first->start;
  int64_t balance = kept > 0 ? pass.lines[kept - 1].balance : 0;
  pass.lines.resize(kept);
  pass_lines_from(pass, text, from, balance, settings, keep_written);
}

std::string written_text(const TextPass& pass) {
  std::string text;
  for (const PassedLine& line : pass.lines) {
    text += line.written;
    text += "\r\n";
  }
  return text;
}

std::string balance_column(int64_t balance) {
  char column[figure_text_max];
  return std::string(column, static_cast<size_t>(write_balance_column(column, balance) - column));
}
