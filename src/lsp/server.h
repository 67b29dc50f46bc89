#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/ledger_text.h"
#include "ledger/run_settings.h"

// mivo's language server: the ledgers a client has open, kept as their text, and the answers
// to the client's messages, made from the ledger pass over that text. It writes no file.
struct LedgerServer {
  std::map<std::string, std::string> documents;  // each open ledger's text, by its URI
  // The open ledgers whose file on disk is not UTF-8: the client's text is a conversion, so
  // columns counted in its bytes would stand elsewhere in the file's; they are not formatted.
  std::map<std::string, std::string> other_encodings;  // URI: why
  // The pass over each as it stands, once made; kept, with its room, across changes.
  struct Balances {
    TextPass pass;
    bool current = false;
    size_t unchanged_before = 0;  // when not current: the text is as passed before this byte
  };
  std::map<std::string, Balances> balances;
  // A reconciliation going on in a ledger: the statement's ending balance in cents, and the
  // line it closes at (counted from 0; -1 for the last).
  struct Reconcile {
    int64_t statement = 0;
    int64_t closing_line = -1;
  };
  std::map<std::string, Reconcile> reconciles;
  RunSettings settings;         // the switches the client's settings give
  bool utf8_positions = false;  // else positions count UTF-16 code units
  bool initialized = false;
  bool shutting_down = false;
  bool exited = false;
  int exit_status = 0;
};

// Answers one message (a request, a notification or a response of the client's): returns the
// messages to send, in order (responses and notifications such as diagnostics).
std::vector<nlohmann::json> handle_message(LedgerServer& server, const nlohmann::json& message);

// The error response to a body that is not JSON, or to a malformed header part.
nlohmann::json parse_error(const std::string& why);
