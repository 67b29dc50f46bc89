/*
 * Tells how far the starred entries of a ledger agree with a statement's balance, and builds the
 * edits that set or remove stars. execute_command stores the statement in the document and turns
 * its reconciling flag on; reconciled works the figures out afresh from the document's two passes
 * whenever it is called. follow_reconcile does so after a change and turns the flag off once the
 * difference is zero. code_actions needs no reconciliation and changes no text itself: it returns
 * edits for the client to apply.
 */
#include "lsp/features.h"

#include <algorithm>
#include <string_view>

#include "ledger/amount.h"
#include "ledger/line_parts.h"
#include "lsp/positions.h"

// Compares the two passes index by index: a line summed in the pass over every entry but not in
// the starred one is uncleared. The statement and closing line come from document.reconcile, which
// must be set first. A statement of 1234.56 against a cleared 1200.00 gives a difference of 34.56.
Reconciled reconciled(LedgerServer& server, const std::string& uri) {
  Document& document = server.documents.at(uri);
  const Reconcile& reconcile = document.reconcile;
  const TextPass& cleared = pass_of(server, document, true);
  const TextPass& all = pass_of(server, document, false);
  Reconciled result;
  // Only indexes that both passes hold may be looked at, so the shorter pass sets the limit.
  size_t count = cleared.lines.size() < all.lines.size() ? cleared.lines.size() : all.lines.size();
  // The closing line is the client's; the lines summed are the pass's.
  size_t last = count;
  // A negative closing line, or one past the document's end, leaves the whole count in use.
  if (reconcile.closing_line >= 0 &&
      static_cast<uint64_t>(reconcile.closing_line) < line_count(document)) {
    size_t passed = passed_line_of(document, all, static_cast<size_t>(reconcile.closing_line));
    if (passed != std::string::npos && passed < count) last = passed + 1;
  }
  // Going upwards keeps uncleared in ascending order, which the binary search in inlay_hints
  // depends on.
  for (size_t i = 0; i < last; ++i)
    if (all.lines[i].summed && !cleared.lines[i].summed)
      result.uncleared.push_back(client_line_of(document, all, i));
  // With no lines to count, last - 1 would wrap around, so both balances are zero instead.
  result.cleared = last > 0 ? cleared.lines[last - 1].balance : 0;
  result.balance = last > 0 ? all.lines[last - 1].balance : 0;
  // Both are within 64-bit cents; their difference may not be.
  if (__builtin_sub_overflow(reconcile.statement, result.cleared, &result.difference))
    result.difference = INT64_MAX;
  return result;
}

std::string reconcile_words(const Reconciled& r, int64_t statement) {
  return "cleared " + figure(r.cleared) + "; statement " + figure(statement) + "; difference " +
         figure(r.difference) + "; " + std::to_string(r.uncleared.size()) +
         (r.uncleared.size() == 1 ? " entry" : " entries") + " not cleared";
}

// After a change: a reconciliation whose difference is now zero is done, and said so.
void follow_reconcile(LedgerServer& server, const std::string& uri, std::vector<json>& out) {
  Document& document = server.documents.at(uri);
  if (!document.reconciling) return;
  Reconciled r = reconciled(server, uri);
  // A difference that overflowed was set to INT64_MAX, so it cannot pass for zero here.
  if (r.difference != 0) return;
  out.push_back(show_message(
      3, "reconciled: the cleared balance is the statement's, " + figure(r.cleared) + "."));
  document.reconciling = false;
}

json execute_command(LedgerServer& server, const json& id, const json& params,
                     std::vector<json>& out) {
  const std::string command = params.at("command").get<std::string>();
  const json arguments = params.contains("arguments") ? params["arguments"] : json::array();
  // The pointer leads into arguments, so it holds only while that array lives. A URI that is not
  // open gives null, which is refused before the lookup below could throw.
  auto document = [&]() -> const std::string* {
    if (!arguments.is_array() || arguments.empty() || !arguments[0].is_string()) return nullptr;
    const std::string* uri = arguments[0].get_ptr<const std::string*>();
    return server.documents.count(*uri) ? uri : nullptr;
  };
  const std::string* uri = document();
  if (command != "mivo.reconcile" && command != "mivo.reconcileEnd")
    return error_response(id, invalid_params, "no command " + command);
  if (uri == nullptr)
    return error_response(id, invalid_params, "the first argument is no open document's URI");
  Document& open = server.documents.at(*uri);
  // Ending comes before the out-of-step check, so a document in that state can still leave its
  // reconciliation.
  if (command == "mivo.reconcileEnd") {
    open.reconciling = false;
    return response(id, nullptr);
  }
  if (!open.out_of_step.empty()) return error_response(id, invalid_params, out_of_step_words(open));
  // The statement's ending balance, as a ledger writes an amount ("1234.56", "-12.00").
  if (arguments.size() < 2 || !arguments[1].is_string())
    return error_response(id, invalid_params,
                          "the second argument is the statement's ending balance, as text");
  const std::string& written = arguments[1].get_ref<const std::string&>();
  std::string_view statement_text = trimmed(written);
  Amount statement =
      read_amount(statement_text.data(), statement_text.data() + statement_text.size());
  // A decimal point is required: "1234" is refused, where "1234.56" is taken as 123456 cents.
  if (!statement.in_range || statement_text.find('.') == std::string_view::npos)
    return error_response(id, invalid_params, "the statement's balance is no amount: " + written);
  Reconcile reconcile{statement.cents, -1};
  // A third argument that is no integer is passed over without an error; the -1 stays and the
  // whole ledger is compared.
  if (arguments.size() >= 3 && arguments[2].is_number_integer())
    reconcile.closing_line = arguments[2].get<int64_t>();
  // Both fields are set before reconciled runs, because it takes the statement from the document;
  // called earlier, it would compare with the previous one.
  open.reconciling = true;
  open.reconcile = reconcile;
  Reconciled r = reconciled(server, *uri);
  out.push_back(show_message(3, reconcile_words(r, reconcile.statement)));
  json lines = json::array();
  for (size_t line : r.uncleared) lines.push_back(line);
  json answer = {{"cleared", figure(r.cleared)},
                 {"statement", figure(reconcile.statement)},
                 {"difference", figure(r.difference)},
                 {"uncleared", lines}};
  // An exact match ends the reconciliation at once; the answer above already holds its figures.
  if (r.difference == 0) open.reconciling = false;
  return response(id, answer);
}

// "Mark cleared" puts a star where star_place says on each entry of the lines [first, last]
// that has none there; "Mark not cleared" takes away a star only from that place, so a star in
// the description is never touched.
json code_actions(LedgerServer& server, const std::string& uri, size_t first, size_t last) {
  Document& document = server.documents.at(uri);
  // The pass over every entry is needed here: in the starred one, entries without a star are not
  // summed and could not be offered for marking.
  const TextPass& pass = pass_of(server, document, false);
  json mark = json::array(), unmark = json::array();
  size_t done = std::string::npos;  // the pass's line last marked
  for (size_t client = first; client <= last && client < line_count(document); ++client) {
    size_t passed = passed_line_of(document, pass, client);
    if (passed == std::string::npos) break;
    // Client lines cut by a lone carriage return share one pass line; without the check on done,
    // the same star would be edited twice.
    if (passed == done || !pass.lines[passed].summed) continue;
    done = passed;
    // The star goes on the line where the pass's line begins, where its date is.
    size_t i = client_line_of(document, pass, passed);
    std::string_view line = document_line(document, i).text;
    size_t place = star_place(line);
    if (place == std::string_view::npos) continue;
    // star_place counts bytes, the client its own units: an "é" before the place is two bytes but
    // one UTF-16 unit.
    size_t at = position_units(line.substr(0, place), server.utf8_positions);
    // The place may be the line's end, so the size is checked before the byte is read.
    if (place < line.size() && line[place] == '*')
      unmark.push_back({{"range", range(i, at, i, at + 1)}, {"newText", ""}});
    else
      mark.push_back({{"range", range(i, at, i, at)}, {"newText", "*"}});
  }
  json actions = json::array();
  if (!mark.empty())
    actions.push_back({{"title", "Mark cleared"},
                       {"kind", "refactor.rewrite"},
                       {"edit", {{"changes", {{uri, mark}}}}}});
  if (!unmark.empty())
    actions.push_back({{"title", "Mark not cleared"},
                       {"kind", "refactor.rewrite"},
                       {"edit", {{"changes", {{uri, unmark}}}}}});
  return actions;
}
