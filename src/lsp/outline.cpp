#include "lsp/features.h"

#include <string_view>

#include "ledger/line_parts.h"
#include "lsp/positions.h"

namespace {

// The ledger's outline: a section from each reset line ("=") to the next, and in it a month for
// each run of entries dated in one month. Folding ranges are the same spans.
struct Span {
  std::string name;
  size_t first = 0, last = 0;
  bool section = false;
};

std::vector<Span> outline(LedgerServer& server, const std::string& uri) {
  Document& document = server.documents.at(uri);
  const TextPass& pass = balances_of(server, uri);
  std::vector<Span> spans;
  const size_t none = static_cast<size_t>(-1);
  size_t section = none, month = none;
  for (size_t i = 0; i < line_count(document); ++i) {
    size_t passed = passed_line_of(document, pass, i);
    if (passed == std::string::npos) break;
    std::string_view line = document_line(document, i).text;
    // A reset, as the pass read it, begins a section.
    if (pass.lines[passed].sign == '=' && client_line_of(document, pass, passed) == i) {
      std::string_view before_bar = line.substr(0, line.find('|'));
      spans.push_back({std::string(trimmed(before_bar)), i, i, true});
      section = spans.size() - 1;
      month = none;
      continue;
    }
    if (trimmed(line).empty()) continue;
    std::string name = month_of(line);
    if (!name.empty() && (month == none || spans[month].name != name)) {
      spans.push_back({name, i, i, false});
      month = spans.size() - 1;
    }
    if (month != none) spans[month].last = i;
    if (section != none) spans[section].last = i;
  }
  return spans;
}

}  // namespace

json document_symbols(LedgerServer& server, const std::string& uri) {
  const Document& document = server.documents.at(uri);
  json symbols = json::array();
  for (const Span& span : outline(server, uri)) {
    json whole =
        range(span.first, 0, span.last,
              position_units(document_line(document, span.last).text, server.utf8_positions));
    symbols.push_back(
        {{"name", span.name.empty() ? std::string("=") : span.name},
         {"kind", span.section ? 15 : 3},  // a string (the reset), a namespace (a month)
         {"range", whole},
         {"selectionRange", range(span.first, 0, span.first, 0)}});
  }
  return symbols;
}

json folding_ranges(LedgerServer& server, const std::string& uri) {
  json ranges = json::array();
  for (const Span& span : outline(server, uri))
    if (span.last > span.first)
      ranges.push_back({{"startLine", span.first}, {"endLine", span.last}, {"kind", "region"}});
  return ranges;
}

// The highlighting for clients without mivo's syntax files, in the protocol's own types:
// amounts as numbers (adding or subtracting), a reset's amount as a keyword, stars as
// operators, the balance column as a comment.
const char* const token_types[4] = {"number", "keyword", "operator", "comment"};
const char* const token_modifiers[2] = {"adding", "subtracting"};

json semantic_tokens(LedgerServer& server, const std::string& uri) {
  const Document& document = server.documents.at(uri);
  const TextPass& pass = balances_of(server, uri);
  json data = json::array();
  size_t previous_line = 0, previous_start = 0;
  auto token = [&](size_t line, std::string_view content, size_t from, size_t to, int type,
                   int modifiers) {
    size_t start = position_units(content.substr(0, from), server.utf8_positions);
    size_t length = position_units(content.substr(from, to - from), server.utf8_positions);
    data.push_back(line - previous_line);
    data.push_back(line == previous_line ? start - previous_start : start);
    data.push_back(length);
    data.push_back(type);
    data.push_back(modifiers);
    previous_line = line;
    previous_start = start;
  };
  for (size_t i = 0; i < line_count(document); ++i) {
    size_t passed = passed_line_of(document, pass, i);
    if (passed == std::string::npos) break;
    // The pass counts a line's bytes without its carriage returns: where one ends a line of
    // the client's alone, the client's lines are not the pass's.
    if (document.line_starts[i] != pass.lines[passed].start) continue;
    if (i + 1 < line_count(document) && document_line(document, i).lone_cr_end) continue;
    std::string_view content = document_line(document, i).text;
    size_t bar = content.find('|');
    size_t text_end = bar == std::string_view::npos ? content.size() : bar;
    // Stars and the amount, in the order they stand.
    const PassedLine& line = pass.lines[passed];
    size_t amount_from = std::string_view::npos, amount_to = 0;
    if (line.sign != 0 && line.amount_at <= text_end) {
      size_t at = line.amount_at;
      if (line.sign == '=') {
        while (at < text_end && (content[at] == ' ' || content[at] == '\t')) ++at;
        amount_from = line.amount_at - 1;
        if (at < text_end && content[at] == '-') ++at;
      } else {
        amount_from = at - 1;
      }
      while (at < text_end && ((content[at] >= '0' && content[at] <= '9') || content[at] == '.'))
        ++at;
      amount_to = at;
    }
    for (size_t at = 0; at < text_end; ++at) {
      if (at == amount_from) {
        int type = line.sign == '=' ? 1 : 0;
        int modifiers = line.sign == '+' ? 1 : line.sign == '-' ? 2 : 0;
        token(i, content, amount_from, amount_to, type, modifiers);
        at = amount_to - 1;
      } else if (content[at] == '*') {
        token(i, content, at, at + 1, 2, 0);
      }
    }
    if (bar != std::string_view::npos) token(i, content, bar, content.size(), 3, 0);
  }
  return {{"data", data}};
}
