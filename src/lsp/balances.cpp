#include "lsp/features.h"

#include <algorithm>

#include "lsp/positions.h"

// The lens on the first line: the cleared and the whole balance, and while a reconciliation
// goes on, the statement and the difference.
json code_lenses(LedgerServer& server, const std::string& uri) {
  Document& document = server.documents.at(uri);
  const TextPass& cleared = pass_of(server, document, true);
  const TextPass& all = balances_of(server, uri);
  // A ledger mivo refuses has no balance to show, only why.
  const TextPass& refused = all.refusal != TextRefusal::none ? all : cleared;
  std::string title =
      refused.refusal != TextRefusal::none
          ? "mivo refuses this ledger: " + refusal_message(refused)
          : "cleared " + figure(cleared.balance) + " · balance " + figure(all.balance);
  json command = {{"title", title}, {"command", ""}};
  if (document.reconciling && refused.refusal == TextRefusal::none) {
    Reconciled r = reconciled(server, uri);
    command = {
        {"title", reconcile_words(r, document.reconcile.statement) + " (end the reconciliation)"},
        {"command", "mivo.reconcileEnd"},
        {"arguments", {uri}}};
  }
  return json::array({{{"range", range(0, 0, 0, 0)}, {"command", command}}});
}

// The hint at the end of each summed line in [first, last] that shows no running balance (it
// has no balance column, or one with another figure): the column the update would write.
json inlay_hints(LedgerServer& server, const std::string& uri, Position first, Position last) {
  Document& document = server.documents.at(uri);
  if (!(document.own_settings ? document.inlay_hints : server.inlay_hints)) return json::array();
  std::vector<size_t> uncleared;
  if (document.reconciling) uncleared = reconciled(server, uri).uncleared;
  const TextPass& pass = balances_of(server, uri);
  json hints = json::array();
  for (size_t i = first.line; i <= last.line && i < line_count(document); ++i) {
    size_t passed = passed_line_of(document, pass, i);
    if (passed == std::string::npos) break;
    // A line of the pass that a carriage return alone cuts into several of the client's gets
    // its hints after the last of them.
    if (i + 1 < line_count(document) && passed_line_of(document, pass, i + 1) == passed) continue;
    const PassedLine& line = pass.lines[passed];
    size_t end = position_units(document_line(document, i).text, server.utf8_positions);
    // A hint stands at the end of its line: on the range's last line, only if that is in it.
    if (i == last.line && end > last.character) break;
    size_t first_line = client_line_of(document, pass, passed);
    if (std::binary_search(uncleared.begin(), uncleared.end(), first_line))
      hints.push_back({{"position", {{"line", i}, {"character", end}}},
                       {"label", "not cleared"},
                       {"paddingLeft", true},
                       {"tooltip", "an entry the statement being reconciled may hold"}});
    if (!line.summed || line.column == OldColumn::current) continue;
    hints.push_back({{"position", {{"line", i}, {"character", end}}},
                     {"label", balance_column(line.balance)},
                     {"paddingLeft", true},
                     {"tooltip", "the running balance after this line"}});
  }
  return hints;
}

// What a line is to the ledger: its amount as read, the balance after it, and the balance of
// the starred (cleared) lines after it.
json hover(LedgerServer& server, const std::string& uri, size_t index) {
  Document& document = server.documents.at(uri);
  const TextPass& pass = balances_of(server, uri);
  if (index >= line_count(document)) return nullptr;
  const TextPass& cleared = pass_of(server, document, true);
  size_t passed = passed_line_of(document, pass, index);
  if (passed == std::string::npos) {
    // The empty line after the last line end is no line of the pass, but the ledger's end.
    bool end = index + 1 == line_count(document) && document_line(document, index).text.empty() &&
               pass.refusal == TextRefusal::none && document.text.find('\x1a') == std::string::npos;
    if (!end) return nullptr;
    return {{"contents",
             {{"kind", "plaintext"},
              {"value", "no entry; balance " + figure(pass.balance) +
                            "; cleared (starred) balance " + figure(cleared.balance)}}}};
  }
  int64_t before = passed > 0 ? pass.lines[passed - 1].balance : 0;
  const PassedLine& line = pass.lines[passed];
  std::string words;
  if (line.summed)
    words =
        "amount " + figure(line.balance - before) + "; balance after it " + figure(line.balance);
  else if (line.sign == '=')
    words = "sets the balance to " + figure(line.balance);
  else
    words = "no entry; balance " + figure(line.balance);
  if (passed < cleared.lines.size())
    words += "; cleared (starred) balance " + figure(cleared.lines[passed].balance);
  return {{"contents", {{"kind", "plaintext"}, {"value", words}}}};
}
