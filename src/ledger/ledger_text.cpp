#include "ledger/ledger_text.h"

#include <algorithm>
#include <cstring>

#include "ledger/amount.h"
#include "ledger/block_scan.h"
#include "ledger/chars.h"
#include "ledger/entry.h"
#include "ledger/line_pass.h"
#include "ledger/words.h"

// The text is looked at in pieces of whole lines of about this size, each copied once where the
// scan may look past it and turn a bar into an apostrophe: the editor's text is only read.
constexpr size_t chunk_size = size_t{1} << 20;

// Whether the bytes hold anything but carriage returns, line feeds and Ctrl-Z: what a DOS
// file may carry after its end-of-file mark.
static bool holds_text(std::string_view bytes) {
  for (char c : bytes)
    if (c != '\r' && c != '\n' && c != ctrl_z) return true;
  return false;
}

static std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// How the old column, the bytes of a summed line from where the scan cut it to its end, stands
// beside the running balance.
static OldColumn old_column(std::string_view cut_off, int64_t balance) {
  size_t bar = cut_off.find('|');
  if (bar == std::string_view::npos) return OldColumn::missing;
  char column[figure_text_max];
  std::string_view figure(column + 1,
                          static_cast<size_t>(write_balance_column(column, balance) - column - 1));
  return trimmed(cut_off.substr(bar + 1)) == trimmed(figure) ? OldColumn::current
                                                             : OldColumn::stale;
}

TextPass pass_text(std::string_view text, const RunSettings& settings, LineWriter* writer) {
  TextPass pass;
  pass_text_into(pass, text, settings, writer);
  return pass;
}

// The end of the piece of whole lines that starts at `from` in `text`: about chunk_size bytes,
// more for a line longer than that.
static size_t chunk_end(std::string_view text, size_t from) {
  if (text.size() - from <= chunk_size) return text.size();
  size_t lf = text.rfind('\n', from + chunk_size - 1);
  if (lf == std::string_view::npos || lf < from) lf = text.find('\n', from + chunk_size);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// The pass from the line that starts at `from` on, with the balance before it, after the lines
// already in `pass`, up to the first Ctrl-Z; then the refusal of text after it.
static void pass_lines_from(TextPass& pass, std::string_view text, size_t from, int64_t balance,
                            const RunSettings& settings, LineWriter* writer) {
  pass.refusal = TextRefusal::none;
  pass.refusal_line = 0;
  pass.refusal_amount_at = 0;
  size_t ctrl_z_at = std::string_view::npos;
  while (from < text.size() && ctrl_z_at == std::string_view::npos) {
    size_t end = chunk_end(text, from);
    pass.chunk.assign(text.data() + from, end - from);
    pass.chunk.append(scan_slack, '\0');
    char* base = pass.chunk.data();
    const size_t size = end - from;
    for (size_t at = 0; at < size;) {
      const size_t line_start = from + at;
      Line line{base + at, 0};
      LineScan scan;
      size_t next = scan_line(line, base + size, scan) ? scan.line_end - base + 1 : size;
      at = next;
      if (scan.taken_out) {
        // A line with carriage returns, which reading takes out, or a Ctrl-Z, where reading
        // stops: scanned again as reading leaves it, from the text itself.
        std::string_view read = text.substr(line_start, from + next - line_start);
        size_t ctrl_z_in = read.find(ctrl_z);
        if (ctrl_z_in != std::string_view::npos) {
          ctrl_z_at = line_start + ctrl_z_in;
          read = read.substr(0, ctrl_z_in);
        }
        std::string& bytes = pass.line_bytes;
        bytes.assign(read.data(), read.size());
        bytes.erase(std::remove(bytes.begin(), bytes.end(), '\r'), bytes.end());
        size_t without = bytes.size();
        bytes.append(scan_slack, '\0');
        if (without == 0) {  // nothing of the line is left
          if (ctrl_z_at != std::string_view::npos) break;
          continue;
        }
        line = Line{bytes.data(), 0};
        scan = LineScan();
        scan_line(line, line.text + without, scan);
      }
      bool out_of_range = false;
      bool summed = apply_entry_with(balance, settings, scan.marks, line.text,
                                     line.text + line.size, [&] { out_of_range = true; });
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
      passed.summed = summed;
      passed.balance = balance;
      if (summed)
        passed.column =
            old_column(std::string_view(line.text + line.size,
                                        static_cast<size_t>(scan.line_end - line.text) - line.size),
                       balance);
      if (writer != nullptr) {
        std::string& written = pass.written;
        written.assign(line.text, line.size);
        if (summed) {
          written.append(column_padding(line.size, settings.sum_position), ' ');
          char column[figure_text_max];
          written.append(column,
                         static_cast<size_t>(write_balance_column(column, balance) - column));
        }
        writer->write_line(pass.lines.size(), written);
      }
      pass.lines.push_back(passed);
      if (ctrl_z_at != std::string_view::npos) break;
    }
    from = end;
  }
  pass.balance = balance;
  if (ctrl_z_at != std::string_view::npos && holds_text(text.substr(ctrl_z_at + 1))) {
    pass.refusal = TextRefusal::text_after_ctrl_z;
    // The Ctrl-Z's own line: the one it ends, or the next when a line feed came just before.
    std::string_view read = text.substr(0, ctrl_z_at);
    size_t last = read.find_last_not_of('\r');
    bool in_line = last != std::string_view::npos && read[last] != '\n';
    pass.refusal_line = static_cast<int64_t>(pass.lines.size()) + (in_line ? 0 : 1);
  }
}

void pass_text_into(TextPass& pass, std::string_view text, const RunSettings& settings,
                    LineWriter* writer) {
  pass.lines.clear();
  pass_lines_from(pass, text, 0, 0, settings, writer);
}

void resume_pass(TextPass& pass, std::string_view text, size_t unchanged_before,
                 const RunSettings& settings) {
  if (pass.refusal != TextRefusal::none || pass.lines.empty()) {
    pass_text_into(pass, text, settings);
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
  pass_lines_from(pass, text, from, balance, settings, nullptr);
}

std::string written_text(std::string_view text, const RunSettings& settings) {
  struct Joined : LineWriter {
    std::string text;
    void write_line(size_t, std::string_view written) override {
      text += written;
      text += "\r\n";
    }
  } joined;
  pass_text(text, settings, &joined);
  return std::move(joined.text);
}

std::string balance_column(int64_t balance) {
  char column[figure_text_max];
  return std::string(column, static_cast<size_t>(write_balance_column(column, balance) - column));
}
