#include "lsp/server.h"

#include <map>
#include <string_view>

#include "lsp/features.h"
#include "lsp/protocol.h"

using Document = LedgerServer::Document;

namespace {

// Makes one change of the client's, a range of the text and the text that replaces it; false
// when the range is no range.
bool apply_change(Document& document, const json& range, const std::string& replacement, bool utf8,
                  size_t& changed_at) {
  Position start, end;
  return range.is_object() && range.contains("start") && range.contains("end") &&
         position_of(range["start"], start) && position_of(range["end"], end) &&
         replace_range(document, start, end, replacement, utf8, changed_at);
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
