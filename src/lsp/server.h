#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/run_settings.h"
#include "lsp/document.h"

// mivo's language server: the ledgers a client has open, kept as their text, and the answers
// to the client's messages, made from the ledger pass over that text. It writes no file.
struct LedgerServer {
  using Document = ::Document;
  std::map<std::string, Document> documents;  // each open ledger, by its URI
  RunSettings settings;                       // the switches the client's settings give
  bool inlay_hints = true;
  // The client answers workspace/configuration, so each ledger's settings are asked for with
  // its URI as their scope (a folder may set switches of its own); the requests not yet
  // answered, by their id, name their ledger.
  bool asks_configuration = false;
  std::map<std::string, std::string> configuration_asked;
  int64_t requests_sent = 0;
  bool utf8_positions = false;  // else positions count UTF-16 code units
  bool initialized = false;
  bool shutting_down = false;
  bool exited = false;
  int exit_status = 0;
};

// Answers one message (a request, a notification or a response of the client's), which it may
// take text from: returns the messages to send, in order (responses and notifications such as
// diagnostics), each as its JSON text.
std::vector<std::string> handle_message(LedgerServer& server, nlohmann::json& message);
