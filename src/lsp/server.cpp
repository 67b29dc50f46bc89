#include "lsp/server.h"

#include <map>
#include <string_view>
#include <utility>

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

// The answer to a request about a document out of step: nothing, but for the lens, which says
// why.
json out_of_step_answer(std::string_view method, const Document& document) {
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

// One message being answered: what handlers take and give. `out` is sent in order; a reply
// already written as text (formatting's, which may be as big as the ledger) goes to `texts`.
struct Call {
  LedgerServer& server;
  const json& id;
  json& params;
  const std::string* uri;  // params.textDocument.uri, when there is one
  std::vector<json>& out;
  std::vector<std::string>& texts;
};

void initialize(Call& call) {
  LedgerServer& server = call.server;
  const json& params = call.params;
  bool utf8 = false;
  if (params.is_object() && params.contains("capabilities") && params["capabilities"].is_object()) {
    const json& general = params["capabilities"].value("general", json::object());
    if (general.is_object() && general.contains("positionEncodings") &&
        general["positionEncodings"].is_array())
      for (const json& encoding : general["positionEncodings"])
        if (encoding == "utf-8") utf8 = true;
    const json& workspace = params["capabilities"].value("workspace", json::object());
    server.asks_configuration =
        workspace.is_object() && workspace.value("configuration", false) == true;
  }
  server.utf8_positions = utf8;
  server.initialized = true;
  call.out.push_back(response(
      call.id, {{"capabilities", capabilities(utf8)}, {"serverInfo", {{"name", "mivo-lsp"}}}}));
  if (params.is_object() && params.contains("initializationOptions"))
    take_settings(server, params["initializationOptions"], call.out);
}

void shutdown(Call& call) {
  call.server.shutting_down = true;
  call.out.push_back(response(call.id, nullptr));
}

void exit_server(Call& call) {
  call.server.exited = true;
  call.server.exit_status = call.server.shutting_down ? 0 : 1;
}

void nothing(Call&) {}

void configuration_changed(Call& call) {
  LedgerServer& server = call.server;
  if (call.params.is_object() && call.params.contains("settings"))
    take_settings(server, call.params["settings"], call.out);
  for (auto& [uri, document] : server.documents) {
    passes_changed(document, 0);
    call.out.push_back(diagnostics_for(server, uri));
    if (server.asks_configuration) call.out.push_back(configuration_request(server, uri));
  }
}

void opened(Call& call) {
  LedgerServer& server = call.server;
  if (call.uri == nullptr) return;
  json& opened = call.params["textDocument"];
  if (!opened.contains("text") || !opened["text"].is_string()) return;
  const std::string uri = *call.uri;
  Document document;
  // Taken from the message rather than copied: a big ledger is held once.
  set_text(document, std::move(opened["text"].get_ref<std::string&>()));
  document.not_formatted = other_encoding(uri);
  server.documents[uri] = std::move(document);
  call.out.push_back(diagnostics_for(server, uri));
  if (server.asks_configuration) call.out.push_back(configuration_request(server, uri));
}

// The changes in order, each a range and its new text, or a whole new text, made to the text
// in place (a copy of a big ledger per keystroke would cost more than its pass).
void changed(Call& call) {
  LedgerServer& server = call.server;
  if (call.uri == nullptr) return;
  auto open = server.documents.find(*call.uri);
  if (open == server.documents.end()) return;
  const std::string& uri = open->first;
  Document& document = open->second;
  json& params = call.params;
  auto lose_step = [&](const char* why) {
    if (!document.out_of_step.empty()) return;
    document.out_of_step = why;
    call.out.push_back(show_message(1, "a change to " + uri + " " + why +
                                           "; the server's copy of it is out of step. Close it "
                                           "and open it again."));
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
  call.out.push_back(diagnostics_for(server, uri));
  if (document.out_of_step.empty()) follow_reconcile(server, uri, call.out);
}

void closed(Call& call) {
  if (call.uri != nullptr && call.server.documents.erase(*call.uri) > 0)
    call.out.push_back(notification("textDocument/publishDiagnostics",
                                    {{"uri", *call.uri}, {"diagnostics", json::array()}}));
}

void command(Call& call) {
  json reply = execute_command(call.server, call.id, call.params, call.out);
  call.out.insert(call.out.begin(), std::move(reply));
}

void format(Call& call) {
  call.texts.push_back(formatting(call.server, call.id, *call.uri, call.out));
}

// The requests about one open document that only read it, each answered from its params.
template <json (*answer)(LedgerServer&, const std::string&, const json&)>
void about(Call& call) {
  call.out.push_back(response(call.id, answer(call.server, *call.uri, call.params)));
}

json hover_at(LedgerServer& server, const std::string& uri, const json& params) {
  return hover(server, uri, line_at(params.at("position")));
}
json hints_in(LedgerServer& server, const std::string& uri, const json& params) {
  const json& range = params.at("range");
  return inlay_hints(server, uri, position_at(range.at("start")), position_at(range.at("end")));
}
json actions_in(LedgerServer& server, const std::string& uri, const json& params) {
  const json& range = params.at("range");
  return code_actions(server, uri, line_at(range.at("start")), line_at(range.at("end")));
}
json completion_at(LedgerServer& server, const std::string& uri, const json& params) {
  Position at = position_at(params.at("position"));
  return completion(server, uri, at.line, at.character);
}
template <json (*answer)(LedgerServer&, const std::string&)>
json whole(LedgerServer& server, const std::string& uri, const json&) {
  return answer(server, uri);
}

enum class Kind : uint8_t {
  request,
  notification,
  document_request,  // a request about one open document, which it is answered nothing for
                     // while the server's copy is out of step
  formatting,        // a request about one open document that says itself why it is not made
};
enum class Stage : uint8_t {
  any,      // exit
  first,    // initialize: only before it is made
  running,  // after initialize, before shutdown
};
struct Method {
  std::string_view name;
  Kind kind;
  Stage stage;
  void (*handle)(Call& call);
};

// Every method the server takes, one line each.
constexpr Method methods[] = {
    {"initialize", Kind::request, Stage::first, initialize},
    {"initialized", Kind::notification, Stage::running, nothing},
    {"shutdown", Kind::request, Stage::running, shutdown},
    {"exit", Kind::notification, Stage::any, exit_server},
    {"$/cancelRequest", Kind::notification, Stage::running, nothing},
    {"$/setTrace", Kind::notification, Stage::running, nothing},
    {"$/progress", Kind::notification, Stage::running, nothing},
    {"workspace/didChangeConfiguration", Kind::notification, Stage::running, configuration_changed},
    {"workspace/didChangeWorkspaceFolders", Kind::notification, Stage::running, nothing},
    {"workspace/didChangeWatchedFiles", Kind::notification, Stage::running, nothing},
    {"textDocument/didOpen", Kind::notification, Stage::running, opened},
    {"textDocument/didChange", Kind::notification, Stage::running, changed},
    {"textDocument/didClose", Kind::notification, Stage::running, closed},
    {"textDocument/didSave", Kind::notification, Stage::running, nothing},
    {"textDocument/willSave", Kind::notification, Stage::running, nothing},
    {"workspace/executeCommand", Kind::request, Stage::running, command},
    {"textDocument/formatting", Kind::formatting, Stage::running, format},
    {"textDocument/hover", Kind::document_request, Stage::running, about<hover_at>},
    {"textDocument/inlayHint", Kind::document_request, Stage::running, about<hints_in>},
    {"textDocument/codeAction", Kind::document_request, Stage::running, about<actions_in>},
    {"textDocument/completion", Kind::document_request, Stage::running, about<completion_at>},
    {"textDocument/codeLens", Kind::document_request, Stage::running, about<whole<code_lenses>>},
    {"textDocument/documentSymbol", Kind::document_request, Stage::running,
     about<whole<document_symbols>>},
    {"textDocument/foldingRange", Kind::document_request, Stage::running,
     about<whole<folding_ranges>>},
    {"textDocument/semanticTokens/full", Kind::document_request, Stage::running,
     about<whole<semantic_tokens>>},
};

const Method* method_named(std::string_view name) {
  for (const Method& method : methods)
    if (method.name == name) return &method;
  return nullptr;
}

// Whether a message may be taken now, by the lifecycle's rules and the method's kind; when it
// may not, the error a request gets for it is in `out`.
bool may_take(const LedgerServer& server, const Method* method, const std::string& name,
              bool request, const json& id, std::vector<json>& out) {
  auto refuse = [&](int code, const std::string& why) {
    if (request) out.push_back(error_response(id, code, why));
    return false;
  };
  bool notification_method = method != nullptr && method->kind == Kind::notification;
  // A notification's method with an id: answered, so that the client does not wait, and not
  // taken, as the client meant something else by it. A request's method without an id is
  // nothing to answer.
  if (request && notification_method)
    return refuse(invalid_request, name + " is a notification, which is sent without an id");
  if (!request && method != nullptr && !notification_method) return false;
  if (method != nullptr && method->stage == Stage::any) return true;
  if (method != nullptr && method->stage == Stage::first)
    return !server.initialized || refuse(invalid_request, "the server is initialized already");
  if (!server.initialized) return refuse(server_not_initialized, "the server is not initialized");
  if (server.shutting_down) return refuse(invalid_request, "the server is shutting down");
  if (method == nullptr) return refuse(method_not_found, "no method " + name);
  return true;
}

}  // namespace

std::vector<std::string> handle_message(LedgerServer& server, json& message) {
  std::vector<std::string> texts;
  std::vector<json> out;
  auto sent = [&]() {
    for (const json& each : out) texts.push_back(message_text(each));
    return std::move(texts);
  };
  if (message.is_object() && message.contains("id") && !is_id(message["id"])) {
    out.push_back(error_response(nullptr, invalid_request,
                                 "a message whose id is neither a whole number nor a string"));
    return sent();
  }
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    // A response of the client's, or nothing a server answers.
    if (message.is_object() && (message.contains("result") || message.contains("error"))) {
      if (server.initialized && !server.shutting_down) take_configuration(server, message, out);
    } else {
      out.push_back(error_response(
          message.is_object() && message.contains("id") ? message["id"] : json(nullptr),
          invalid_request, "a message that is neither a request nor a notification"));
    }
    return sent();
  }
  const std::string& name = message["method"].get_ref<const std::string&>();
  const bool request = message.contains("id");
  const json id = request ? message["id"] : json(nullptr);
  const Method* method = method_named(name);
  if (!may_take(server, method, name, request, id, out)) return sent();
  static const json no_params = json::object();
  json& params = message.contains("params") ? message["params"] : message["params"] = no_params;
  Call call{server, id, params, text_document_uri(params), out, texts};
  if (method->kind == Kind::document_request || method->kind == Kind::formatting) {
    if (call.uri == nullptr) {
      out.push_back(error_response(id, invalid_params, "no textDocument.uri"));
      return sent();
    }
    auto open = server.documents.find(*call.uri);
    if (open == server.documents.end()) {
      out.push_back(error_response(id, invalid_params, "the document is not open: " + *call.uri));
      return sent();
    }
    if (method->kind == Kind::document_request && !open->second.out_of_step.empty()) {
      out.push_back(response(id, out_of_step_answer(method->name, open->second)));
      return sent();
    }
  }
  method->handle(call);
  return sent();
}
