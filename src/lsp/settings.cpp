#include "lsp/features.h"

#include "ledger/switches.h"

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
  std::string id = "mivo/configuration/" + std::to_string(++server.requests_sent);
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
