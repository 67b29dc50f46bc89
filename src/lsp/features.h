#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger/ledger_text.h"
#include "ledger/words.h"
#include "lsp/document.h"
#include "lsp/protocol.h"
#include "lsp/server.h"

// The features, one group to a file, each answering from a document's text and its passes,
// and what they share.

// Shared (features.cpp): the passes with a ledger's settings, figures, words.
const RunSettings& settings_of(const LedgerServer& server, const Document& document);
const TextPass& pass_of(const LedgerServer& server, Document& document, bool starred);
// The pass with the ledger's switches: what an update does.
const TextPass& balances_of(LedgerServer& server, const std::string& uri);
std::string figure(int64_t cents);
// What mivo says of a refused update, for the line it names.
std::string refusal_message(const TextPass& pass);
// What every answer about a document out of step says instead.
std::string out_of_step_words(const Document& document);

// Diagnostics (diagnostics.cpp).
json diagnostics_for(LedgerServer& server, const std::string& uri);

// Formatting (formatting.cpp): the whole answer, as its JSON text.
std::string formatting(LedgerServer& server, const json& id, const std::string& uri,
                       std::vector<json>& out);

// Balances (balances.cpp): hover, inlay hints, the code lens.
json hover(LedgerServer& server, const std::string& uri, size_t index);
json inlay_hints(LedgerServer& server, const std::string& uri, Position first, Position last);
json code_lenses(LedgerServer& server, const std::string& uri);

// Clearing and reconciling (clearing.cpp).
struct Reconciled {
  int64_t cleared = 0;
  int64_t difference = 0;
  int64_t balance = 0;
  std::vector<size_t> uncleared;  // the client's lines
};
Reconciled reconciled(LedgerServer& server, const std::string& uri);
std::string reconcile_words(const Reconciled& r, int64_t statement);
void follow_reconcile(LedgerServer& server, const std::string& uri, std::vector<json>& out);
json execute_command(LedgerServer& server, const json& id, const json& params,
                     std::vector<json>& out);
json code_actions(LedgerServer& server, const std::string& uri, size_t first, size_t last);

// Completion (completion.cpp).
json completion(LedgerServer& server, const std::string& uri, size_t line_index, size_t character);

// Outline, folding and highlighting (outline.cpp).
json document_symbols(LedgerServer& server, const std::string& uri);
json folding_ranges(LedgerServer& server, const std::string& uri);
json semantic_tokens(LedgerServer& server, const std::string& uri);
extern const char* const token_types[4];
extern const char* const token_modifiers[2];

// Settings (settings.cpp).
bool take_settings(const json& given, RunSettings& run, bool& inlay_hints, std::vector<json>& out);
void take_settings(LedgerServer& server, const json& settings, std::vector<json>& out);
json configuration_request(LedgerServer& server, const std::string& uri);
void take_configuration(LedgerServer& server, const json& answer, std::vector<json>& out);

// The file on disk (disk.cpp): why a ledger's file is not one to format, if it is not.
std::string other_encoding(const std::string& uri);
