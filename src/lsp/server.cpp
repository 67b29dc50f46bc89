#include "lsp/server.h"

#include <algorithm>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "ledger/amount.h"
#include "ledger/ledger_text.h"
#include "ledger/line_parts.h"
#include "ledger/switches.h"
#include "lsp/message.h"
#include "lsp/positions.h"
#include "sys/files.h"
#include "sys/process.h"

using json = nlohmann::json;
using Document = LedgerServer::Document;

namespace {

// JSON-RPC's and the protocol's error codes.
constexpr int parse_error_code = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int server_not_initialized = -32002;

json response(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json notification(const char* method, json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

json show_message(int type, const std::string& message) {
  return notification("window/showMessage", {{"type", type}, {"message", "mivo: " + message}});
}

// A count the protocol sends as a non-negative integer; false for anything else.
bool count_of(const json& value, size_t& count) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    count = number > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(number);
    return true;
  }
  if (!value.is_number_integer() || value.get<int64_t>() < 0) return false;
  count = static_cast<size_t>(value.get<int64_t>());
  return true;
}

// A position as the client sends it; false for what is none.
bool position_of(const json& sent, Position& position) {
  return sent.is_object() && sent.contains("line") && sent.contains("character") &&
         count_of(sent["line"], position.line) && count_of(sent["character"], position.character);
}

// Makes one change of the client's, a range of the text and the text that replaces it; false
// when the range is no range.
bool apply_change(Document& document, const json& range, const std::string& replacement, bool utf8,
                  size_t& changed_at) {
  Position start, end;
  return range.is_object() && range.contains("start") && range.contains("end") &&
         position_of(range["start"], start) && position_of(range["end"], end) &&
         replace_range(document, start, end, replacement, utf8, changed_at);
}

json range(size_t line, size_t start, size_t end_line, size_t end) {
  return {{"start", {{"line", line}, {"character", start}}},
          {"end", {{"line", end_line}, {"character", end}}}};
}

std::string line_number_text(int64_t line) {
  char number[24];
  snprintf(number, sizeof number, "%" PRId64, line);
  return number;
}

// What mivo says of a refused update, for the line it names.
std::string refusal_message(const TextPass& pass) {
  std::string line = line_number_text(pass.refusal_line);
  if (pass.refusal == TextRefusal::out_of_range) return "amount out of range on line " + line + ".";
  return "the ledger has text after a Ctrl-Z on line " + line +
         "; mivo reads no further. Remove the Ctrl-Z and update again.";
}

// What every answer about a document out of step says instead.
std::string out_of_step_words(const Document& document) {
  return "the language server's copy of this ledger is out of step with the editor's (" +
         document.out_of_step +
         "): it gives no balances and no edits until the editor sends the whole text again. "
         "Close the ledger and open it again.";
}

std::string figure(int64_t cents) {
  char text[figure_text_max];
  return std::string(text, format_figure(text, cents, 1));
}

const RunSettings& settings_of(const LedgerServer& server, const Document& document) {
  return document.own_settings ? document.settings : server.settings;
}

const TextPass& pass_of(const LedgerServer& server, Document& document, bool starred) {
  return pass_of(document, settings_of(server, document), starred);
}

// The pass with the client's switches: what an update does.
const TextPass& balances_of(LedgerServer& server, const std::string& uri) {
  Document& document = server.documents.at(uri);
  return pass_of(server, document, settings_of(server, document).starred_only);
}

// Where a reconciliation stands: the cleared (starred) balance at its closing line, the
// difference from the statement, and the entries up to that line not yet cleared.
struct Reconciled {
  int64_t cleared = 0;
  int64_t difference = 0;
  int64_t balance = 0;
  std::vector<size_t> uncleared;
};

Reconciled reconciled(LedgerServer& server, const std::string& uri) {
  Document& document = server.documents.at(uri);
  const Reconcile& reconcile = document.reconcile;
  const TextPass& cleared = pass_of(server, document, true);
  const TextPass& all = pass_of(server, document, false);
  Reconciled result;
  size_t count = cleared.lines.size() < all.lines.size() ? cleared.lines.size() : all.lines.size();
  // The closing line is the client's; the lines summed are the pass's.
  size_t last = count;
  if (reconcile.closing_line >= 0 &&
      static_cast<uint64_t>(reconcile.closing_line) < line_count(document)) {
    size_t passed = passed_line_of(document, all, static_cast<size_t>(reconcile.closing_line));
    if (passed != std::string::npos && passed < count) last = passed + 1;
  }
  for (size_t i = 0; i < last; ++i)
    if (all.lines[i].summed && !cleared.lines[i].summed)
      result.uncleared.push_back(client_line_of(document, all, i));
  result.cleared = last > 0 ? cleared.lines[last - 1].balance : 0;
  result.balance = last > 0 ? all.lines[last - 1].balance : 0;
  // Both are within 64-bit cents; their difference may not be.
  if (__builtin_sub_overflow(reconcile.statement, result.cleared, &result.difference))
    result.difference = INT64_MAX;
  return result;
}

std::string reconcile_words(const Reconciled& r, int64_t statement) {
  return "cleared " + figure(r.cleared) + "; statement " + figure(statement) + "; difference " +
         figure(r.difference) + "; " + line_number_text(static_cast<int64_t>(r.uncleared.size())) +
         (r.uncleared.size() == 1 ? " entry" : " entries") + " not cleared";
}

// After a change: a reconciliation whose difference is now zero is done, and said so.
void follow_reconcile(LedgerServer& server, const std::string& uri, std::vector<json>& out) {
  Document& document = server.documents.at(uri);
  if (!document.reconciling) return;
  Reconciled r = reconciled(server, uri);
  if (r.difference != 0) return;
  out.push_back(show_message(
      3, "reconciled: the cleared balance is the statement's, " + figure(r.cleared) + "."));
  document.reconciling = false;
}

json execute_command(LedgerServer& server, const json& id, const json& params,
                     std::vector<json>& out) {
  const std::string command = params.at("command").get<std::string>();
  const json arguments = params.contains("arguments") ? params["arguments"] : json::array();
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
  if (!statement.in_range || statement_text.find('.') == std::string_view::npos)
    return error_response(id, invalid_params, "the statement's balance is no amount: " + written);
  Reconcile reconcile{statement.cents, -1};
  if (arguments.size() >= 3 && arguments[2].is_number_integer())
    reconcile.closing_line = arguments[2].get<int64_t>();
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
  if (r.difference == 0) open.reconciling = false;
  return response(id, answer);
}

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
    std::string more =
        stale == 1 ? ""
                   : " (this and " + line_number_text(static_cast<int64_t>(stale - 1)) + " more)";
    found.push_back({{"range", whole_line(first_stale)},
                     {"severity", 4},
                     {"source", "mivo"},
                     {"message", "the balance column is not the running balance" + more +
                                     ": update the ledger"}});
  }
  return notification("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", found}});
}

// Text as the inside of a JSON string; bytes that are not UTF-8 become U+FFFD, as every other
// message sends them.
void append_json_text(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) continue;
    if (c >= 0x80) {
      size_t size = utf8_sequence_size(text, i);
      if (size > 0) {
        i += size - 1;
        continue;
      }
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x80) {
          out += "\xEF\xBF\xBD";
        } else {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

// The update as the fewest edits: only lines whose text changes are replaced, their line ends
// kept. The answer is written as its JSON text as the pass goes, the ledger's text being held
// once more only as the edits' text.
std::string formatting(LedgerServer& server, const json& id, const std::string& uri,
                       std::vector<json>& out) {
  Document& document = server.documents.at(uri);
  auto refused = [&](const std::string& why) {
    out.push_back(show_message(1, why));
    return message_text(response(id, json::array()));
  };
  if (!document.out_of_step.empty())
    return refused(out_of_step_words(document) + " Nothing was changed.");
  if (!document.not_formatted.empty())
    return refused(document.not_formatted +
                   ": the editor holds a conversion of it, and a balance column counted in the "
                   "conversion's bytes would stand elsewhere in the file's. Nothing was changed; "
                   "run mivo on the file itself.");
  const std::string& text = document.text;
  const std::vector<size_t>& starts = document.line_starts;
  for (size_t i = 1; i < starts.size(); ++i)
    if (text[starts[i] - 1] == '\r')
      return refused(
          "a line of this ledger ends in a carriage return alone, which mivo does not read as a "
          "line end; nothing was changed.");
  const TextPass& balances = balances_of(server, uri);
  if (balances.refusal != TextRefusal::none)
    return refused(refusal_message(balances) + " Nothing was changed.");

  // Each run of changed lines is one edit, the document's own line ends kept between them.
  struct Edits : LineWriter {
    const Document& document;
    bool utf8;
    std::string body;
    size_t first = 0, last = 0;
    bool open = false;
    Edits(const Document& d, bool u) : document(d), utf8(u) {}
    void close() {
      if (!open) return;
      size_t end = position_units(document_line(document, last).text, utf8);
      body += "\",\"range\":";
      body += range(first, 0, last, end).dump();
      body += "},";
      open = false;
    }
    void write_line(size_t index, std::string_view written) override {
      if (index >= document.line_starts.size()) return;
      DocumentLine line = document_line(document, index);
      if (line.text == written) {
        close();
        return;
      }
      if (open && index == last + 1) {
        std::string_view previous = document_line(document, last).text;
        const char* end = previous.data() + previous.size();
        append_json_text(body, std::string_view(end, static_cast<size_t>(line.text.data() - end)));
      } else {
        close();
        body += "{\"newText\":\"";
        first = index;
        open = true;
      }
      last = index;
      append_json_text(body, written);
    }
  } edits(document, server.utf8_positions);
  edits.body = "{\"jsonrpc\":\"2.0\",\"id\":" + message_text(id) + ",\"result\":[";
  // Room for the whole ledger with columns, so that the answer is not moved as it grows (room
  // not written to costs no memory).
  edits.body.reserve(
      text.size() +
      starts.size() *
          (static_cast<size_t>(settings_of(server, document).sum_position) + figure_text_max + 16) +
      4096);
  // The pass made again into the one kept, which it equals, so that its room serves.
  const RunSettings& settings = settings_of(server, document);
  KeptPass& kept = settings.starred_only ? document.starred : document.every_entry;
  pass_text_into(kept.pass, text, settings, &edits);
  kept.current = true;
  edits.close();
  // What follows a Ctrl-Z (line ends and more Ctrl-Z) is not read, and not written.
  size_t ctrl_z = text.find('\x1a');
  if (ctrl_z != std::string::npos) {
    size_t line = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), ctrl_z) -
                                      starts.begin()) -
                  1;
    size_t last = starts.size() - 1;
    json edit = {
        {"range",
         range(line,
               position_units(std::string_view(text).substr(starts[line], ctrl_z - starts[line]),
                              server.utf8_positions),
               last, position_units(document_line(document, last).text, server.utf8_positions))},
        {"newText", ""}};
    edits.body += message_text(edit) + ",";
  }
  if (edits.body.back() == ',') edits.body.pop_back();
  edits.body += "]}";
  return std::move(edits.body);
}

// The settings a client gives: `switches`, a list such as ["-*", "-v62"], as the program takes
// them, and `inlayHints`, false to have none; as they are or within "mivo". False when they
// name none of them.
bool take_settings(const json& given, RunSettings& run, bool& inlay_hints, std::vector<json>& out) {
  const json& settings = given.is_object() && given.contains("mivo") && given["mivo"].is_object()
                             ? given["mivo"]
                             : given;
  if (!settings.is_object() || (!settings.contains("switches") && !settings.contains("inlayHints")))
    return false;
  if (settings.contains("inlayHints")) inlay_hints = settings["inlayHints"] != false;
  if (!settings.contains("switches")) return true;
  const json& switches = settings["switches"];
  RunSettings taken;
  if (switches.is_array()) {
    for (const json& item : switches) {
      std::string text = item.is_string() ? item.get<std::string>() : item.dump();
      // As the program takes them, but for -b: the server prints no report.
      if (text.size() > 1 && text[0] == '-' && (text[1] == '*' || text[1] == 'v') &&
          take_switch(taken, text.c_str() + 1))
        continue;
      out.push_back(show_message(2, "the switch " + text +
                                        " is not one the language server takes "
                                        "(-* and -vN, N from 16 to 10000); it is left out."));
    }
  }
  run = taken;
  return true;
}

void take_settings(LedgerServer& server, const json& settings, std::vector<json>& out) {
  take_settings(settings, server.settings, server.inlay_hints, out);
}

// Asks the client for the settings of one ledger's scope.
json configuration_request(LedgerServer& server, const std::string& uri) {
  std::string id = "mivo/configuration/" + line_number_text(++server.requests_sent);
  server.configuration_asked[id] = uri;
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "workspace/configuration"},
          {"params", {{"items", json::array({{{"scopeUri", uri}, {"section", "mivo"}}})}}}};
}

// The client's answer to a configuration request: the ledger's own settings, if it gives some.
void take_configuration(LedgerServer& server, const json& answer, std::vector<json>& out) {
  if (!answer.contains("id") || !answer["id"].is_string()) return;
  auto asked = server.configuration_asked.find(answer["id"].get<std::string>());
  if (asked == server.configuration_asked.end()) return;
  std::string uri = std::move(asked->second);
  server.configuration_asked.erase(asked);
  auto open = server.documents.find(uri);
  if (open == server.documents.end() || !answer.contains("result")) return;
  const json& result = answer["result"];
  if (!result.is_array() || result.empty()) return;
  Document& document = open->second;
  RunSettings run = server.settings;
  bool hints = server.inlay_hints;
  document.own_settings = take_settings(result[0], run, hints, out);
  document.settings = run;
  document.inlay_hints = hints;
  passes_changed(document, 0);
  out.push_back(diagnostics_for(server, uri));
}

const std::string* text_document_uri(const json& params) {
  if (!params.is_object() || !params.contains("textDocument")) return nullptr;
  const json& document = params["textDocument"];
  if (!document.is_object() || !document.contains("uri") || !document["uri"].is_string())
    return nullptr;
  return document["uri"].get_ptr<const std::string*>();
}

// "Mark cleared" puts a star where star_place says on each entry of the lines [first, last]
// that has none there; "Mark not cleared" takes away a star only from that place, so a star in
// the description is never touched.
json code_actions(LedgerServer& server, const std::string& uri, size_t first, size_t last) {
  Document& document = server.documents.at(uri);
  const TextPass& pass = pass_of(server, document, false);
  json mark = json::array(), unmark = json::array();
  size_t done = std::string::npos;  // the pass's line last marked
  for (size_t client = first; client <= last && client < line_count(document); ++client) {
    size_t passed = passed_line_of(document, pass, client);
    if (passed == std::string::npos) break;
    if (passed == done || !pass.lines[passed].summed) continue;
    done = passed;
    // The star goes on the line where the pass's line begins, where its date is.
    size_t i = client_line_of(document, pass, passed);
    std::string_view line = document_line(document, i).text;
    size_t place = star_place(line);
    if (place == std::string_view::npos) continue;
    size_t at = position_units(line.substr(0, place), server.utf8_positions);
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
    if (passed_line_of(document, pass, i) == std::string::npos) break;
    std::string_view line = document_line(document, i).text;
    std::string_view before_bar = line.substr(0, line.find('|'));
    if (before_bar.find('=') != std::string_view::npos) {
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

// Today's date as the ledger writes its dates: the form of its last dated line (month/day with
// a two- or four-digit year, or none), else mm/dd/yy.
std::string today_in_form_of(const Document& document) {
  size_t year_digits = 2;
  for (size_t i = line_count(document); i-- > 0;) {
    std::string month = month_of(document_line(document, i).text);
    if (month.empty()) continue;
    size_t slash = month.find('/');
    year_digits = slash == std::string::npos ? 0 : month.size() - slash - 1;
    break;
  }
  LocalDate day = local_date();
  char text[32];
  if (year_digits == 0)
    snprintf(text, sizeof text, "%02d/%02d", day.month, day.day);
  else if (year_digits == 4)
    snprintf(text, sizeof text, "%02d/%02d/%04d", day.month, day.day, day.year);
  else
    snprintf(text, sizeof text, "%02d/%02d/%02d", day.month, day.day, day.year % 100);
  return text;
}

std::string uses_words(size_t uses) {
  return uses == 1 ? "used once" : "used " + std::to_string(uses) + " times";
}

// What may come next where the cursor is: the next check number inside a "{", today's date
// where a line's date goes, else the descriptions of earlier entries, the most used first.
json completion(LedgerServer& server, const std::string& uri, size_t line_index, size_t character) {
  const Document& document = server.documents.at(uri);
  const size_t lines = line_count(document);
  json items = json::array();
  if (line_index >= lines) return items;
  std::string_view line = document_line(document, line_index).text;
  std::string_view before = line.substr(0, byte_offset(line, character, server.utf8_positions));
  size_t open = before.rfind('{');
  if (open != std::string_view::npos && before.find('}', open) == std::string_view::npos &&
      before.find_first_not_of("0123456789", open + 1) == std::string_view::npos) {
    unsigned long long highest = 0;
    for (size_t i = 0; i < lines; ++i) {
      std::string_view check = entry_parts(document_line(document, i).text).check;
      if (!check.empty() && check.size() < 19 &&
          check.find_first_not_of("0123456789") == std::string_view::npos)
        highest = std::max(highest, std::stoull(std::string(check)));
    }
    items.push_back({{"label", std::to_string(highest + 1)},
                     {"kind", 12},
                     {"detail", "the next check number"}});
    return items;
  }
  if (trimmed(before).find_first_not_of("0123456789/") == std::string_view::npos) {
    // Before the descriptions, which sort after it.
    items.push_back({{"label", today_in_form_of(document)},
                     {"kind", 12},
                     {"sortText", "0"},
                     {"detail", "today"}});
    if (!trimmed(before).empty()) return items;
  }
  std::map<std::string, std::pair<size_t, size_t>> seen;  // description: (uses, last line)
  for (size_t i = 0; i < lines; ++i) {
    if (i == line_index) continue;
    std::string_view other = document_line(document, i).text;
    other = other.substr(0, other.find('|'));
    EntryParts parts = entry_parts(other);
    if (parts.description_end >= other.size()) continue;  // no amount: no entry
    std::string_view description =
        trimmed(other.substr(parts.description, parts.description_end - parts.description));
    if (description.empty()) continue;
    auto& count = seen[std::string(description)];
    ++count.first;
    count.second = i;
  }
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> ranked(seen.begin(), seen.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second.first != b.second.first ? a.second.first > b.second.first
                                            : a.second.second > b.second.second;
  });
  for (size_t rank = 0; rank < ranked.size() && rank < 200; ++rank) {
    char order[16];
    snprintf(order, sizeof order, "1%05zu", rank);
    items.push_back({{"label", ranked[rank].first},
                     {"kind", 1},
                     {"sortText", order},
                     {"detail", uses_words(ranked[rank].second.first)}});
  }
  return items;
}

// The path a file: URI names, its %XX escapes decoded; empty for any other URI.
std::string path_of(const std::string& uri) {
  const std::string scheme = "file://";
  if (uri.compare(0, scheme.size(), scheme) != 0) return {};
  std::string path;
  for (size_t i = scheme.size(); i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
        isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
      path.push_back(static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
#ifdef _WIN32
  // file:///C:/folder/ledger.txt names C:/folder/ledger.txt.
  if (path.size() >= 3 && path[0] == '/' && isalpha(static_cast<unsigned char>(path[1])) &&
      path[2] == ':')
    path.erase(0, 1);
#endif
  return path;
}

// Why the file behind a document is not one to format, if it is not: its bytes are not UTF-8.
// Only read, never written; a file that cannot be read is taken as the client's text.
std::string other_encoding(const std::string& uri) {
  std::string path = path_of(uri);
  if (path.empty()) return {};
  FileHandle file = open_regular_file(path.c_str());
  if (file == no_file) return {};
  std::string bytes;
  char block[1 << 16];
  ptrdiff_t got;
  while (bytes.size() < message_size_max && (got = read_some(file, block, sizeof block)) > 0)
    bytes.append(block, static_cast<size_t>(got));
  close_handle(file);
  // A UTF-8 mark is UTF-8 too.
  return is_utf8(bytes) ? std::string() : "the file on disk is not UTF-8";
}

// The highlighting for clients without mivo's syntax files, in the protocol's own types:
// amounts as numbers (adding or subtracting), a reset's amount as a keyword, stars as
// operators, the balance column as a comment.
const char* const token_types[] = {"number", "keyword", "operator", "comment"};
const char* const token_modifiers[] = {"adding", "subtracting"};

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

size_t line_at(const json& position) {
  return position.at("line").get<size_t>();
}

Position position_at(const json& position) {
  return {position.at("line").get<size_t>(), position.at("character").get<size_t>()};
}

// The requests about one open document that only read it, each answered from its params.
using DocumentRequest = json (*)(LedgerServer& server, const std::string& uri, const json& params);
const std::map<std::string, DocumentRequest> document_requests = {
    {"textDocument/hover",
     [](LedgerServer& server, const std::string& uri, const json& params) {
       return hover(server, uri, line_at(params.at("position")));
     }},
    {"textDocument/inlayHint",
     [](LedgerServer& server, const std::string& uri, const json& params) {
       const json& range = params.at("range");
       return inlay_hints(server, uri, position_at(range.at("start")),
                          position_at(range.at("end")));
     }},
    {"textDocument/codeAction",
     [](LedgerServer& server, const std::string& uri, const json& params) {
       const json& range = params.at("range");
       return code_actions(server, uri, line_at(range.at("start")), line_at(range.at("end")));
     }},
    {"textDocument/completion",
     [](LedgerServer& server, const std::string& uri, const json& params) {
       const json& position = params.at("position");
       return completion(server, uri, line_at(position), position.at("character").get<size_t>());
     }},
    {"textDocument/codeLens", [](LedgerServer& server, const std::string& uri,
                                 const json&) { return code_lenses(server, uri); }},
    {"textDocument/documentSymbol", [](LedgerServer& server, const std::string& uri,
                                       const json&) { return document_symbols(server, uri); }},
    {"textDocument/foldingRange", [](LedgerServer& server, const std::string& uri,
                                     const json&) { return folding_ranges(server, uri); }},
    {"textDocument/semanticTokens/full", [](LedgerServer& server, const std::string& uri,
                                            const json&) { return semantic_tokens(server, uri); }},
};

// The answer to a request about a document out of step: nothing, but for the lens, which says
// why.
json out_of_step_answer(const std::string& method, const Document& document) {
  if (method == "textDocument/hover") return nullptr;
  if (method == "textDocument/semanticTokens/full") return {{"data", json::array()}};
  if (method == "textDocument/codeLens")
    return json::array({{{"range", range(0, 0, 0, 0)},
                         {"command", {{"title", out_of_step_words(document)}, {"command", ""}}}}});
  return json::array();
}

json capabilities(bool utf8) {
  return {{"positionEncoding", utf8 ? "utf-8" : "utf-16"},
          {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
          {"documentFormattingProvider", true},
          {"inlayHintProvider", true},
          {"hoverProvider", true},
          {"codeActionProvider", {{"codeActionKinds", {"refactor.rewrite"}}}},
          {"codeLensProvider", {{"resolveProvider", false}}},
          {"documentSymbolProvider", true},
          {"completionProvider", {{"triggerCharacters", {"{"}}}},
          {"foldingRangeProvider", true},
          {"semanticTokensProvider",
           {{"legend", {{"tokenTypes", token_types}, {"tokenModifiers", token_modifiers}}},
            {"full", true}}},
          {"executeCommandProvider", {{"commands", {"mivo.reconcile", "mivo.reconcileEnd"}}}}};
}

}  // namespace

json parse_error(const std::string& why) {
  return error_response(nullptr, parse_error_code, why);
}

std::string message_text(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool is_notification_method(std::string_view method) {
  static constexpr std::string_view notifications[] = {"initialized",
                                                       "exit",
                                                       "$/cancelRequest",
                                                       "$/setTrace",
                                                       "$/progress",
                                                       "textDocument/didOpen",
                                                       "textDocument/didChange",
                                                       "textDocument/didClose",
                                                       "textDocument/didSave",
                                                       "textDocument/willSave",
                                                       "workspace/didChangeConfiguration",
                                                       "workspace/didChangeWorkspaceFolders",
                                                       "workspace/didChangeWatchedFiles"};
  for (std::string_view each : notifications)
    if (method == each) return true;
  return false;
}

// An id as JSON-RPC has them: a string or a whole number (or null, which it allows).
bool is_id(const json& id) {
  return id.is_string() || id.is_number_integer() || id.is_null();
}

// handle_message for every message but formatting, with the messages as JSON.
std::vector<json> answer(LedgerServer& server, json& message) {
  std::vector<json> out;
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    // A response of the client's, or nothing a server answers.
    if (message.is_object() && (message.contains("result") || message.contains("error"))) {
      if (server.initialized && !server.shutting_down) take_configuration(server, message, out);
      return out;
    }
    out.push_back(error_response(
        message.is_object() && message.contains("id") ? message["id"] : json(nullptr),
        invalid_request, "a message that is neither a request nor a notification"));
    return out;
  }
  const std::string& method = message["method"].get_ref<const std::string&>();
  const bool request = message.contains("id");
  const json id = request ? message["id"] : json(nullptr);
  static const json no_params = json::object();
  json& params = message.contains("params") ? message["params"] : message["params"] = no_params;
  // A notification's method with an id: answered, so that the client does not wait, and not
  // taken, as the client meant something else by it.
  if (request && is_notification_method(method)) {
    out.push_back(error_response(id, invalid_request,
                                 method + " is a notification, which is sent without an id"));
    return out;
  }

  if (method == "exit") {
    server.exited = true;
    server.exit_status = server.shutting_down ? 0 : 1;
    return out;
  }
  if (method == "initialize") {
    if (!request) return out;
    if (server.initialized) {
      out.push_back(error_response(id, invalid_request, "the server is initialized already"));
      return out;
    }
    bool utf8 = false;
    if (params.is_object() && params.contains("capabilities")) {
      const json& general = params["capabilities"].value("general", json::object());
      if (general.is_object() && general.contains("positionEncodings") &&
          general["positionEncodings"].is_array())
        for (const json& encoding : general["positionEncodings"])
          if (encoding == "utf-8") utf8 = true;
    }
    server.utf8_positions = utf8;
    server.initialized = true;
    if (params.is_object() && params.contains("capabilities") &&
        params["capabilities"].is_object()) {
      const json& workspace = params["capabilities"].value("workspace", json::object());
      server.asks_configuration =
          workspace.is_object() && workspace.value("configuration", false) == true;
    }
    if (params.is_object() && params.contains("initializationOptions"))
      take_settings(server, params["initializationOptions"], out);
    out.insert(out.begin(), response(id, {{"capabilities", capabilities(utf8)},
                                          {"serverInfo", {{"name", "mivo-lsp"}}}}));
    return out;
  }
  if (!server.initialized) {
    if (request)
      out.push_back(error_response(id, server_not_initialized, "the server is not initialized"));
    return out;
  }
  if (method == "shutdown") {
    if (!request) return out;
    server.shutting_down = true;
    out.push_back(response(id, nullptr));
    return out;
  }
  if (server.shutting_down) {
    if (request) out.push_back(error_response(id, invalid_request, "the server is shutting down"));
    return out;
  }
  if (method == "initialized" || method == "$/cancelRequest" || method == "$/setTrace") return out;
  if (method == "workspace/didChangeConfiguration") {
    if (params.is_object() && params.contains("settings"))
      take_settings(server, params["settings"], out);
    for (auto& [uri, document] : server.documents) {
      passes_changed(document, 0);
      out.push_back(diagnostics_for(server, uri));
      if (server.asks_configuration) out.push_back(configuration_request(server, uri));
    }
    return out;
  }

  const std::string* uri = text_document_uri(params);
  if (method == "textDocument/didOpen") {
    if (uri == nullptr) return out;
    json& opened = params["textDocument"];
    if (!opened.contains("text") || !opened["text"].is_string()) return out;
    Document document;
    // Taken from the message rather than copied: a big ledger is held once.
    set_text(document, std::move(opened["text"].get_ref<std::string&>()));
    document.not_formatted = other_encoding(*uri);
    server.documents[*uri] = std::move(document);
    out.push_back(diagnostics_for(server, *uri));
    if (server.asks_configuration) out.push_back(configuration_request(server, *uri));
    return out;
  }
  if (method == "textDocument/didChange") {
    // The changes in order, each a range and its new text, or a whole new text, made to the
    // text in place (a copy of a big ledger per keystroke would cost more than its pass).
    if (uri == nullptr) return out;
    auto open = server.documents.find(*uri);
    if (open == server.documents.end()) return out;
    Document& document = open->second;
    auto lose_step = [&](const char* why) {
      if (!document.out_of_step.empty()) return;
      document.out_of_step = why;
      out.push_back(show_message(1, "a change to " + *uri + " " + why +
                                        "; the server's copy of it is out of step. Close it and "
                                        "open it again."));
    };
    if (!params.contains("contentChanges") || !params["contentChanges"].is_array()) {
      lose_step("came without a list of changes");
    } else {
      for (json& change : params["contentChanges"]) {
        if (!change.is_object() || !change.contains("text") || !change["text"].is_string()) {
          lose_step("was no change");
          continue;
        }
        std::string& replacement = change["text"].get_ref<std::string&>();
        size_t changed_at = 0;
        if (!change.contains("range")) {
          // The whole text: the server's copy is the client's again.
          set_text(document, std::move(replacement));
          document.out_of_step.clear();
        } else if (!document.out_of_step.empty()) {
          continue;  // a range of text the server does not hold
        } else if (!apply_change(document, change["range"], replacement, server.utf8_positions,
                                 changed_at)) {
          lose_step("could not be placed in its text");
          continue;
        }
        passes_changed(document, changed_at);
      }
    }
    out.push_back(diagnostics_for(server, *uri));
    if (document.out_of_step.empty()) follow_reconcile(server, *uri, out);
    return out;
  }
  if (method == "textDocument/didClose") {
    if (uri != nullptr && server.documents.erase(*uri) > 0)
      out.push_back(notification("textDocument/publishDiagnostics",
                                 {{"uri", *uri}, {"diagnostics", json::array()}}));
    return out;
  }
  if (method == "workspace/executeCommand") {
    if (!request) return out;
    json reply = execute_command(server, id, params, out);
    out.insert(out.begin(), std::move(reply));
    return out;
  }
  auto request_about = document_requests.find(method);
  if (request_about != document_requests.end()) {
    if (!request) return out;
    if (uri == nullptr || server.documents.find(*uri) == server.documents.end()) {
      out.push_back(error_response(id, invalid_params, "the document is not open"));
      return out;
    }
    const Document& document = server.documents.at(*uri);
    out.push_back(response(id, document.out_of_step.empty()
                                   ? request_about->second(server, *uri, params)
                                   : out_of_step_answer(method, document)));
    return out;
  }
  if (request) out.push_back(error_response(id, method_not_found, "no method " + method));
  return out;
}

}  // namespace

std::vector<std::string> handle_message(LedgerServer& server, json& message) {
  std::vector<std::string> texts;
  std::vector<json> out;
  if (message.is_object() && message.contains("id") && !is_id(message["id"])) {
    texts.push_back(message_text(error_response(
        nullptr, invalid_request, "a message whose id is neither a whole number nor a string")));
    return texts;
  }
  // Formatting's answer, which may be as big as the ledger, is written as text directly.
  const std::string* uri = nullptr;
  if (server.initialized && !server.shutting_down && message.is_object() &&
      message.contains("id") && message.value("method", json()) == "textDocument/formatting") {
    const json& id = message["id"];
    if (message.contains("params")) uri = text_document_uri(message["params"]);
    if (uri == nullptr)
      out.push_back(error_response(id, invalid_params, "no textDocument.uri"));
    else if (server.documents.find(*uri) == server.documents.end())
      out.push_back(error_response(id, invalid_params, "the document is not open: " + *uri));
    else
      texts.push_back(formatting(server, id, *uri, out));
  } else {
    out = answer(server, message);
  }
  for (const json& each : out) texts.push_back(message_text(each));
  return texts;
}
