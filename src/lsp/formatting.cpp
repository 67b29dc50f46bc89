#include "lsp/features.h"

#include <algorithm>
#include <string_view>

#include "ledger/amount.h"
#include "lsp/positions.h"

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
