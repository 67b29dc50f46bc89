#include "lsp/features.h"

#include "lsp/positions.h"

json diagnostics_for(LedgerServer& server, const std::string& uri) {
  Document& document = server.documents.at(uri);
  if (!document.out_of_step.empty())
    return notification(
        "textDocument/publishDiagnostics",
        {{"uri", uri},
         {"diagnostics", json::array({{{"range", range(0, 0, 0, 0)},
                                       {"severity", 1},
                                       {"source", "mivo"},
                                       {"message", out_of_step_words(document)}}})}});
  const TextPass& pass = balances_of(server, uri);
  json found = json::array();
  auto whole_line = [&](size_t index) {
    return range(index, 0, index,
                 position_units(document_line(document, index).text, server.utf8_positions));
  };
  if (pass.refusal != TextRefusal::none) {
    size_t passed = static_cast<size_t>(pass.refusal_line - 1);
    size_t index = client_line_of(document, pass, passed);
    json where = whole_line(index);
    // An amount out of range is marked itself, from its sign to its last digit, where the
    // client's line is the pass's (no carriage return alone cuts it).
    bool whole = index + 1 == line_count(document) || !document_line(document, index).lone_cr_end;
    if (pass.refusal == TextRefusal::out_of_range && whole) {
      std::string_view line = document_line(document, index).text;
      size_t from = pass.refusal_amount_at > 0 ? pass.refusal_amount_at - 1 : 0;
      size_t to = line.find_first_not_of("0123456789.", from + 1);
      if (from < line.size()) {
        to = to == std::string_view::npos ? line.size() : to;
        where = range(index, position_units(line.substr(0, from), server.utf8_positions), index,
                      position_units(line.substr(0, to), server.utf8_positions));
      }
    }
    found.push_back({{"range", where},
                     {"severity", 1},
                     {"source", "mivo"},
                     {"message", refusal_message(pass)}});
  }
  // Balance columns that no longer show the running balance: an update would change them. An
  // amount changed near the top makes every later column stale, so one hint, at the first.
  size_t first_stale = 0, stale = 0;
  for (size_t i = 0; i < pass.lines.size(); ++i)
    if (pass.lines[i].column == OldColumn::stale && stale++ == 0) first_stale = i;
  if (stale > 0) {
    first_stale = client_line_of(document, pass, first_stale);
    std::string more = stale == 1 ? "" : " (this and " + std::to_string(stale - 1) + " more)";
    found.push_back({{"range", whole_line(first_stale)},
                     {"severity", 4},
                     {"source", "mivo"},
                     {"message", "the balance column is not the running balance" + more +
                                     ": update the ledger"}});
  }
  return notification("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", found}});
}
