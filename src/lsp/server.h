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
  // A pass over a document's text, made when asked for and then kept, with its room, across
  // changes.
  struct KeptPass {
    TextPass pass;
    bool current = false;
    size_t unchanged_before = 0;  // when not current: the text is as passed before this byte
  };
  // A reconciliation going on in a ledger: the statement's ending balance in cents, and the
  // line it closes at (counted from 0; -1 for the last).
  struct Reconcile {
    int64_t statement = 0;
    int64_t closing_line = -1;
  };
  struct Document {
    std::string text;
    // Where each of the client's lines starts (a line feed, CR LF or a carriage return alone
    // ends one), kept with each change.
    std::vector<size_t> line_starts;
    // Why the document is not formatted, when its file on disk is not UTF-8: the client's text
    // is a conversion, so columns counted in its bytes would stand elsewhere in the file's.
    std::string not_formatted;
    // Why the server's text is no longer the client's, once a change could not be made to it:
    // until the client sends its whole text again, every answer would be about other text, and
    // an edit made from it would put back what the client took away.
    std::string out_of_step;
    KeptPass every_entry, starred;  // summing every entry, and the starred (cleared) alone
    bool reconciling = false;
    Reconcile reconcile;
  };
  std::map<std::string, Document> documents;  // each open ledger, by its URI
  RunSettings settings;                       // the switches the client's settings give
  bool utf8_positions = false;                // else positions count UTF-16 code units
  bool initialized = false;
  bool shutting_down = false;
  bool exited = false;
  int exit_status = 0;
};

// Answers one message (a request, a notification or a response of the client's), which it may
// take text from: returns the messages to send, in order (responses and notifications such as
// diagnostics), each as its JSON text.
std::vector<std::string> handle_message(LedgerServer& server, nlohmann::json& message);

// The error response to a body that is not JSON, or to a malformed header part.
nlohmann::json parse_error(const std::string& why);

// A message as it is sent: its JSON text, where text that is not UTF-8 is sent with stand-ins
// rather than not at all.
std::string message_text(const nlohmann::json& message);
