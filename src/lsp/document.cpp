#include "lsp/document.h"

#include <algorithm>

#include "lsp/positions.h"

namespace {

// Whether a line starts at byte `at` of the text: at its start, after a line feed, and after a
// carriage return that no line feed follows.
bool starts_line(std::string_view text, size_t at) {
  if (at == 0) return true;
  char before = text[at - 1];
  return before == '\n' || (before == '\r' && (at == text.size() || text[at] != '\n'));
}

void index_lines(std::vector<size_t>& starts, std::string_view text) {
  starts.clear();
  starts.push_back(0);
  if (text.find('\r') == std::string_view::npos) {
    for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1))
      starts.push_back(lf + 1);
    return;
  }
  for (size_t at = 1; at <= text.size(); ++at)
    if (starts_line(text, at)) starts.push_back(at);
}

// The line starts after `removed` bytes at `at` were replaced by `inserted` bytes, `text` being
// the text after the change: whether a line starts at a byte depends on that byte and the one
// before, so only the starts in the new bytes and just after them are found again.
void reindex_lines(std::vector<size_t>& starts, std::string_view text, size_t at, size_t removed,
                   size_t inserted) {
  auto first_gone = std::lower_bound(starts.begin(), starts.end(), at);
  auto first_after = std::upper_bound(first_gone, starts.end(), at + removed);
  for (auto kept = first_after; kept != starts.end(); ++kept) *kept = *kept - removed + inserted;
  std::vector<size_t> found;
  for (size_t from = at; from <= at + inserted && from <= text.size(); ++from)
    if (starts_line(text, from)) found.push_back(from);
  size_t gone = static_cast<size_t>(first_gone - starts.begin());
  starts.erase(first_gone, first_after);
  starts.insert(starts.begin() + static_cast<ptrdiff_t>(gone), found.begin(), found.end());
}

}  // namespace

void set_text(Document& document, std::string text) {
  document.text = std::move(text);
  index_lines(document.line_starts, document.text);
}

DocumentLine document_line(const Document& document, size_t index) {
  std::string_view text = document.text;
  size_t start = document.line_starts[index];
  if (index + 1 == document.line_starts.size()) return {text.substr(start)};
  size_t end = document.line_starts[index + 1] - 1;  // its line end's last byte
  DocumentLine line{text.substr(start, end - start)};
  if (text[end] == '\r') {
    line.lone_cr_end = true;
  } else if (end > start && text[end - 1] == '\r') {
    line.text.remove_suffix(1);
  }
  return line;
}

size_t offset_of(const Document& document, Position position, bool utf8) {
  if (position.line >= document.line_starts.size()) return document.text.size();
  return document.line_starts[position.line] +
         byte_offset(document_line(document, position.line).text, position.character, utf8);
}

size_t line_of_byte(const Document& document, size_t at) {
  const std::vector<size_t>& starts = document.line_starts;
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) -
         1;
}

bool replace_range(Document& document, Position start_position, Position end_position,
                   std::string_view replacement, bool utf8, size_t& changed_at) {
  size_t start = offset_of(document, start_position, utf8);
  size_t end = offset_of(document, end_position, utf8);
  if (end < start) return false;
  std::string& text = document.text;
  // Room for what typing adds, so that a big ledger is not moved to a buffer twice its size.
  size_t size = text.size() - (end - start) + replacement.size();
  if (size > text.capacity()) text.reserve(size + size / 16 + 4096);
  text.replace(start, end - start, replacement);
  reindex_lines(document.line_starts, text, start, end - start, replacement.size());
  changed_at = start;
  return true;
}

void passes_changed(Document& document, size_t at) {
  for (KeptPass* kept : {&document.every_entry, &document.starred}) {
    kept->unchanged_before =
        std::min(kept->current ? document.text.size() : kept->unchanged_before, at);
    kept->current = false;
  }
}

const TextPass& pass_of(Document& document, const RunSettings& run_settings, bool starred) {
  KeptPass& kept = starred ? document.starred : document.every_entry;
  if (!kept.current) {
    RunSettings settings = run_settings;
    settings.starred_only = starred;
    if (kept.unchanged_before > 0)
      resume_pass(kept.pass, document.text, kept.unchanged_before, settings);
    else
      pass_text_into(kept.pass, document.text, settings);
    kept.current = true;
  }
  return kept.pass;
}

size_t passed_line_of(const Document& document, const TextPass& pass, size_t index) {
  const std::vector<PassedLine>& lines = pass.lines;
  size_t start = document.line_starts[index];
  // The lines are the same up to here when the index-th of each starts at one byte.
  if (index < lines.size() && lines[index].start == start) return index;
  auto after = std::upper_bound(lines.begin(), lines.end(), start,
                                [](size_t at, const PassedLine& line) { return at < line.start; });
  if (after == lines.begin()) return std::string::npos;
  size_t passed = static_cast<size_t>(after - lines.begin()) - 1;
  size_t end = document.text.find('\n', lines[passed].start);
  return end != std::string::npos && start > end ? std::string::npos : passed;
}

size_t client_line_of(const Document& document, const TextPass& pass, size_t passed) {
  size_t start = 0;
  if (passed < pass.lines.size()) {
    start = pass.lines[passed].start;
  } else if (!pass.lines.empty()) {
    // The line after the last the pass holds.
    size_t end = document.text.find('\n', pass.lines.back().start);
    start = end == std::string::npos ? document.text.size() : end + 1;
  }
  return line_of_byte(document, std::min(start, document.text.size()));
}
