#include "lsp/server.h"

#include <algorithm>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "cli/command_line.h"
#include "ledger/amount.h"
#include "ledger/ledger_text.h"
#include "lsp/message.h"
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

// A line of the document as the client counts lines (LF, CR LF or CR ends one), without its
// line end.
struct DocumentLine {
  std::string_view text;
  bool lone_cr_end = false;  // ended by a carriage return alone
};

void document_lines_into(std::vector<DocumentLine>& lines, std::string_view text) {
  lines.clear();
  size_t start = 0;
  if (text.find('\r') == std::string_view::npos) {
    // Line feeds alone, found the quick way.
    for (size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1)
      lines.push_back({text.substr(start, lf - start)});
    lines.push_back({text.substr(start)});
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back({text.substr(start, i - start)});
      start = i + 1;
    } else if (text[i] == '\r') {
      bool crlf = i + 1 < text.size() && text[i + 1] == '\n';
      lines.push_back({text.substr(start, i - start), !crlf});
      if (crlf) ++i;
      start = i + 1;
    }
  }
  lines.push_back({text.substr(start)});
}

std::vector<DocumentLine> document_lines(std::string_view text) {
  std::vector<DocumentLine> lines;
  document_lines_into(lines, text);
  return lines;
}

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

// Line `index` of a document (one that exists).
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

// The byte offset in `line` of a position's character, counted in the units positions count;
// a character past the end of the line is its end.
size_t byte_offset(std::string_view line, size_t character, bool utf8) {
  if (utf8) return character < line.size() ? character : line.size();
  size_t units = 0, i = 0;
  while (i < line.size() && units < character) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    size_t size = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += size == 4 ? 2 : 1;
    i += size;
  }
  return i < line.size() ? i : line.size();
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

// The byte of the text a position names. A line past the last is the end of the text (clients
// end a deletion of the last line there), a character past a line's end is that end; false for
// what is no position.
bool position_offset(const Document& document, const json& position, bool utf8, size_t& at) {
  size_t line = 0, character = 0;
  if (!position.is_object() || !position.contains("line") || !position.contains("character") ||
      !count_of(position["line"], line) || !count_of(position["character"], character))
    return false;
  if (line >= document.line_starts.size()) {
    at = document.text.size();
    return true;
  }
  at =
      document.line_starts[line] + byte_offset(document_line(document, line).text, character, utf8);
  return true;
}

// Makes one change of the client's, a range of the text and the text that replaces it; false
// when the range is no range.
bool apply_change(Document& document, const json& range, const std::string& replacement, bool utf8,
                  size_t& changed_at) {
  size_t start = 0, end = 0;
  if (!range.is_object() || !range.contains("start") || !range.contains("end") ||
      !position_offset(document, range["start"], utf8, start) ||
      !position_offset(document, range["end"], utf8, end) || end < start)
    return false;
  std::string& text = document.text;
  // Room for what typing adds, so that a big ledger is not moved to a buffer twice its size.
  size_t size = text.size() - (end - start) + replacement.size();
  if (size > text.capacity()) text.reserve(size + size / 16 + 4096);
  text.replace(start, end - start, replacement);
  reindex_lines(document.line_starts, text, start, end - start, replacement.size());
  changed_at = start;
  return true;
}

// The length of UTF-8 text in the units positions count.
size_t position_units(std::string_view text, bool utf8) {
  if (utf8) return text.size();
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // beyond 16 bits: a surrogate pair
  }
  return units;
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

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string figure(int64_t cents) {
  char text[figure_text_max];
  return std::string(text, format_figure(text, cents, 1));
}

// The pass over a document as it stands, summing every entry or the starred alone, made once
// for each text and settings; after a change, the lines before it keep their pass.
const TextPass& pass_of(const LedgerServer& server, Document& document, bool starred) {
  LedgerServer::KeptPass& kept = starred ? document.starred : document.every_entry;
  if (!kept.current) {
    RunSettings settings = server.settings;
    settings.starred_only = starred;
    if (kept.unchanged_before > 0)
      resume_pass(kept.pass, document.text, kept.unchanged_before, settings);
    else
      pass_text_into(kept.pass, document.text, settings);
    kept.current = true;
  }
  return kept.pass;
}

// The pass with the client's switches: what an update does.
const TextPass& balances_of(LedgerServer& server, const std::string& uri) {
  return pass_of(server, server.documents.at(uri), server.settings.starred_only);
}

// After a change at byte `at` (or of the settings, at 0), the passes are made again from there
// when next asked for.
void passes_changed(Document& document, size_t at) {
  for (LedgerServer::KeptPass* kept : {&document.every_entry, &document.starred}) {
    kept->unchanged_before =
        std::min(kept->current ? document.text.size() : kept->unchanged_before, at);
    kept->current = false;
  }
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
  const LedgerServer::Reconcile& reconcile = document.reconcile;
  const TextPass& cleared = pass_of(server, document, true);
  const TextPass& all = pass_of(server, document, false);
  Reconciled result;
  size_t count = cleared.lines.size() < all.lines.size() ? cleared.lines.size() : all.lines.size();
  size_t last = reconcile.closing_line < 0 || static_cast<size_t>(reconcile.closing_line) >= count
                    ? count
                    : static_cast<size_t>(reconcile.closing_line) + 1;
  for (size_t i = 0; i < last; ++i)
    if (all.lines[i].summed && !cleared.lines[i].summed) result.uncleared.push_back(i);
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
         " entries not cleared";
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
  LedgerServer::Reconcile reconcile{statement.cents, -1};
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
  std::string title = "cleared " + figure(cleared.balance) + " · balance " + figure(all.balance);
  json command = {{"title", title}, {"command", ""}};
  if (document.reconciling) {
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
json inlay_hints(LedgerServer& server, const std::string& uri, size_t first, size_t last) {
  Document& document = server.documents.at(uri);
  std::vector<size_t> uncleared;
  if (document.reconciling) uncleared = reconciled(server, uri).uncleared;
  const TextPass& pass = balances_of(server, uri);
  json hints = json::array();
  for (size_t i = first; i <= last && i < pass.lines.size() && i < document.line_starts.size();
       ++i) {
    const PassedLine& line = pass.lines[i];
    size_t end = position_units(document_line(document, i).text, server.utf8_positions);
    if (std::binary_search(uncleared.begin(), uncleared.end(), i))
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
  if (index >= pass.lines.size() || index >= document.line_starts.size()) return nullptr;
  const TextPass& cleared = pass_of(server, document, true);
  std::string_view shown = document_line(document, index).text;
  shown = shown.substr(0, shown.find('|'));
  int64_t before = index > 0 ? pass.lines[index - 1].balance : 0;
  const PassedLine& line = pass.lines[index];
  std::string words;
  if (line.summed)
    words =
        "amount " + figure(line.balance - before) + "; balance after it " + figure(line.balance);
  else if (shown.find('=') != std::string_view::npos)
    words = "sets the balance to " + figure(line.balance);
  else
    words = "no entry; balance " + figure(line.balance);
  if (index < cleared.lines.size())
    words += "; cleared (starred) balance " + figure(cleared.lines[index].balance);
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
  const size_t line_count = document.line_starts.size();
  json found = json::array();
  auto whole_line = [&](size_t index) {
    size_t units = index < line_count
                       ? position_units(document_line(document, index).text, server.utf8_positions)
                       : 0;
    return range(index, 0, index, units);
  };
  if (pass.refusal != TextRefusal::none) {
    size_t index = static_cast<size_t>(pass.refusal_line - 1);
    json where = whole_line(index);
    // An amount out of range is marked itself, from its sign to its last digit.
    if (pass.refusal == TextRefusal::out_of_range && index < line_count) {
      std::string_view line = document_line(document, index).text;
      size_t from = pass.refusal_amount_at > 0 ? pass.refusal_amount_at - 1 : 0;
      size_t to = line.find_first_not_of("0123456789.", from + 1);
      if (line.find('\r') == std::string_view::npos && from < line.size()) {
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
  const size_t count = std::min(pass.lines.size(), line_count);
  for (size_t i = 0; i < count; ++i)
    if (pass.lines[i].column == OldColumn::stale && stale++ == 0) first_stale = i;
  if (stale > 0) {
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

// The size of the UTF-8 sequence at `at`, or 0 where none starts (a stray, overlong or cut
// sequence, or a surrogate).
size_t utf8_sequence_size(std::string_view bytes, size_t at) {
  unsigned char c = static_cast<unsigned char>(bytes[at]);
  size_t size = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (size == 0 || at + size > bytes.size() || (size == 2 && c < 0xC2)) return 0;
  for (size_t k = 1; k < size; ++k)
    if ((static_cast<unsigned char>(bytes[at + k]) & 0xC0) != 0x80) return 0;
  unsigned char next = size > 1 ? static_cast<unsigned char>(bytes[at + 1]) : 0;
  if ((size == 3 && c == 0xE0 && next < 0xA0) || (size == 3 && c == 0xED && next >= 0xA0) ||
      (size == 4 && c == 0xF0 && next < 0x90) ||
      (size == 4 && (c > 0xF4 || (c == 0xF4 && next >= 0x90))))
    return 0;
  return size;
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
      starts.size() * (static_cast<size_t>(server.settings.sum_position) + figure_text_max + 16) +
      4096);
  // The pass made again into the one kept, which it equals, so that its room serves.
  LedgerServer::KeptPass& kept =
      server.settings.starred_only ? document.starred : document.every_entry;
  pass_text_into(kept.pass, text, server.settings, &edits);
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

// The switches a client's settings give: `switches`, a list such as ["-*", "-v62"], as the
// program takes them.
void take_settings(LedgerServer& server, const json& settings, std::vector<json>& out) {
  const json* switches = nullptr;
  if (settings.is_object() && settings.contains("mivo") && settings["mivo"].is_object() &&
      settings["mivo"].contains("switches"))
    switches = &settings["mivo"]["switches"];
  else if (settings.is_object() && settings.contains("switches"))
    switches = &settings["switches"];
  if (switches == nullptr) return;
  RunSettings taken;
  if (switches->is_array()) {
    for (const json& item : *switches) {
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
  server.settings = taken;
}

const std::string* text_document_uri(const json& params) {
  if (!params.is_object() || !params.contains("textDocument")) return nullptr;
  const json& document = params["textDocument"];
  if (!document.is_object() || !document.contains("uri") || !document["uri"].is_string())
    return nullptr;
  return document["uri"].get_ptr<const std::string*>();
}

// Where a line's star goes: after its date (a first word of digits and slashes, such as
// 11/20/10) and the blanks after it, so before a {check} that follows; on a line without a
// date, before its first word. A line of nothing but blanks has no such place.
size_t star_place(std::string_view line) {
  size_t word = line.find_first_not_of(" \t");
  if (word == std::string_view::npos) return std::string_view::npos;
  size_t end = line.find_first_of(" \t", word);
  std::string_view first =
      line.substr(word, end == std::string_view::npos ? std::string_view::npos : end - word);
  bool date = first.find('/') != std::string_view::npos &&
              first.find_first_not_of("0123456789/") == std::string_view::npos &&
              end != std::string_view::npos;
  if (!date) return word;
  size_t after = line.find_first_not_of(" \t", end);
  return after == std::string_view::npos ? line.size() : after;
}

// "Mark cleared" puts a star where star_place says on each entry of the lines [first, last]
// that has none there; "Mark not cleared" takes away a star only from that place, so a star in
// the description is never touched.
json code_actions(LedgerServer& server, const std::string& uri, size_t first, size_t last) {
  Document& document = server.documents.at(uri);
  const TextPass& pass = pass_of(server, document, false);
  json mark = json::array(), unmark = json::array();
  for (size_t i = first; i <= last && i < pass.lines.size() && i < document.line_starts.size();
       ++i) {
    if (!pass.lines[i].summed) continue;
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

// A line's date, the first word when it is digits and slashes with at least one slash, and the
// month it names: the word without its day ("11/20/10" is "11/10", "11/20" is "11").
std::string month_of(std::string_view line) {
  size_t word = line.find_first_not_of(" \t*");
  if (word == std::string_view::npos) return {};
  size_t end = line.find_first_of(" \t*{", word);
  std::string_view date =
      line.substr(word, end == std::string_view::npos ? std::string_view::npos : end - word);
  size_t slash = date.find('/');
  if (slash == std::string_view::npos || slash == 0 ||
      date.find_first_not_of("0123456789/") != std::string_view::npos)
    return {};
  std::string month(date.substr(0, slash));
  size_t second = date.find('/', slash + 1);
  if (second != std::string_view::npos) month += "/" + std::string(date.substr(second + 1));
  return month;
}

// The ledger's outline: a section from each reset line ("=") to the next, and in it a month for
// each run of entries dated in one month. Folding ranges are the same spans.
struct Span {
  std::string name;
  size_t first = 0, last = 0;
  bool section = false;
};

std::vector<Span> outline(LedgerServer& server, const std::string& uri) {
  const std::string& text = server.documents.at(uri).text;
  std::vector<DocumentLine> lines = document_lines(text);
  const TextPass& pass = balances_of(server, uri);
  std::vector<Span> spans;
  const size_t none = static_cast<size_t>(-1);
  size_t section = none, month = none;
  for (size_t i = 0; i < lines.size() && i < pass.lines.size(); ++i) {
    std::string_view line = lines[i].text;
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
  const std::string& text = server.documents.at(uri).text;
  std::vector<DocumentLine> lines = document_lines(text);
  json symbols = json::array();
  for (const Span& span : outline(server, uri)) {
    json whole = range(span.first, 0, span.last,
                       position_units(lines[span.last].text, server.utf8_positions));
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

// The parts of an entry line: where its description begins (after the blanks, the date, a
// star and a {check}) and ends (before the amount's sign and the blank before it).
struct EntryParts {
  size_t description = 0, description_end = 0;
  std::string_view check;  // the digits of its {check}, if any
};

EntryParts entry_parts(std::string_view line) {
  EntryParts parts;
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return parts;
  if (!month_of(line).empty()) {
    at = line.find_first_of(" \t*{", at);
    at = at == std::string_view::npos ? line.size() : line.find_first_not_of(" \t", at);
  }
  if (at != std::string_view::npos && at < line.size() && line[at] == '*') ++at;
  if (at != std::string_view::npos && at < line.size() && line[at] == '{') {
    size_t close = line.find('}', at);
    if (close != std::string_view::npos) {
      parts.check = line.substr(at + 1, close - at - 1);
      at = close + 1;
    }
  }
  if (at == std::string_view::npos) at = line.size();
  size_t end = line.size();
  for (size_t i = at; i + 2 < line.size(); ++i)
    if (line[i] == ' ' && (line[i + 1] == '+' || line[i + 1] == '-') && line[i + 2] >= '0' &&
        line[i + 2] <= '9') {
      end = i;
      break;
    }
  parts.description = at;
  parts.description_end = end;
  return parts;
}

// Today's date as the ledger writes its dates: the form of its last dated line (month/day with
// a two- or four-digit year, or none), else mm/dd/yy.
std::string today_in_form_of(const std::vector<DocumentLine>& lines) {
  size_t year_digits = 2;
  for (size_t i = lines.size(); i-- > 0;) {
    std::string month = month_of(lines[i].text);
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

// What may come next where the cursor is: the next check number inside a "{", today's date
// where a line's date goes, else the descriptions of earlier entries, the most used first.
json completion(LedgerServer& server, const std::string& uri, size_t line_index, size_t character) {
  const std::string& text = server.documents.at(uri).text;
  std::vector<DocumentLine> lines = document_lines(text);
  json items = json::array();
  if (line_index >= lines.size()) return items;
  std::string_view line = lines[line_index].text;
  std::string_view before = line.substr(0, byte_offset(line, character, server.utf8_positions));
  size_t open = before.rfind('{');
  if (open != std::string_view::npos && before.find('}', open) == std::string_view::npos &&
      before.find_first_not_of("0123456789", open + 1) == std::string_view::npos) {
    unsigned long long highest = 0;
    for (const DocumentLine& other : lines) {
      std::string_view check = entry_parts(other.text).check;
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
    items.push_back({{"label", today_in_form_of(lines)}, {"kind", 12}, {"detail", "today"}});
    if (!trimmed(before).empty()) return items;
  }
  std::map<std::string, std::pair<size_t, size_t>> seen;  // description: (uses, last line)
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == line_index) continue;
    std::string_view other = lines[i].text.substr(0, lines[i].text.find('|'));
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
    snprintf(order, sizeof order, "%05zu", rank);
    items.push_back({{"label", ranked[rank].first},
                     {"kind", 1},
                     {"sortText", order},
                     {"detail", "used " + std::to_string(ranked[rank].second.first) + " times"}});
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

// Whether the bytes are UTF-8: every sequence whole, shortest, and no surrogate.
bool is_utf8(std::string_view bytes) {
  for (size_t i = 0, size = 0; i < bytes.size(); i += size)
    if ((size = utf8_sequence_size(bytes, i)) == 0) return false;
  return true;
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
  const std::string& text = server.documents.at(uri).text;
  std::vector<DocumentLine> lines = document_lines(text);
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
  for (size_t i = 0; i < pass.lines.size() && i < lines.size(); ++i) {
    std::string_view content = lines[i].text;
    if (content.find('\r') != std::string_view::npos) continue;  // offsets counted without it
    size_t bar = content.find('|');
    size_t text_end = bar == std::string_view::npos ? content.size() : bar;
    // Stars and the amount, in the order they stand.
    const PassedLine& line = pass.lines[i];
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
       return inlay_hints(server, uri, line_at(range.at("start")), line_at(range.at("end")));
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
    if (message.is_object() && (message.contains("result") || message.contains("error")))
      return out;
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
    document.text = std::move(opened["text"].get_ref<std::string&>());
    index_lines(document.line_starts, document.text);
    document.not_formatted = other_encoding(*uri);
    server.documents[*uri] = std::move(document);
    out.push_back(diagnostics_for(server, *uri));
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
          document.text = std::move(replacement);
          index_lines(document.line_starts, document.text);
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
