#include "lsp/features.h"

#include <cinttypes>
#include <cstdio>

#include "ledger/amount.h"
#include "ledger/words.h"

// What mivo says of a refused update, for the line it names.
std::string refusal_message(const TextPass& pass) {
  const LineNumberText number = line_number_text(pass.refusal_line);
  const char* line = number.text;
  if (pass.refusal == TextRefusal::out_of_range)
    return std::string(out_of_range_words) + line + ".";
  return std::string("the ledger") + ctrl_z_words + line + ctrl_z_words_after + "update again.";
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
