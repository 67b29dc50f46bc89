// mivo-lsp: mivo's ledger pass as a language server, over standard input and output.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/message.h"
#include "lsp/server.h"

static bool send(const nlohmann::json& message) {
  // Text that is not UTF-8 is sent with stand-ins rather than not at all.
  return write_message(stdout,
                       message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int main(int argc, char**) {
  if (argc > 1) {
    fputs(
        "usage: mivo-lsp (a language server: it speaks the Language Server Protocol on its "
        "standard input and output)\n",
        stderr);
    return 2;
  }
  LedgerServer server;
  std::string body;
  for (;;) {
    ReadOutcome outcome = read_message(stdin, body);
    if (outcome == ReadOutcome::ended) return server.shutting_down ? 0 : 1;
    if (outcome == ReadOutcome::malformed) {
      if (!send(parse_error(body))) return 1;
      continue;
    }
    nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
    if (message.is_discarded()) {
      if (!send(parse_error("a message that is not JSON"))) return 1;
      continue;
    }
    std::vector<nlohmann::json> replies;
    try {
      replies = handle_message(server, message);
    } catch (const nlohmann::json::exception& error) {
      // A message of an unexpected shape: an error for a request, nothing for a notification.
      if (message.is_object() && message.contains("id"))
        replies.push_back(
            {{"jsonrpc", "2.0"},
             {"id", message["id"]},
             {"error",
              {{"code", -32602}, {"message", std::string("invalid params: ") + error.what()}}}});
    }
    for (const nlohmann::json& reply : replies)
      if (!send(reply)) return 1;
    if (server.exited) return server.exit_status;
  }
}
