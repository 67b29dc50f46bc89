// mivo-lsp: mivo's ledger pass as a language server, over standard input and output.

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/message.h"
#include "lsp/server.h"
#include "sys/process.h"

int main(int argc, char**) {
  if (argc > 1) {
    fputs(
        "usage: mivo-lsp (a language server: it speaks the Language Server Protocol on its "
        "standard input and output)\n",
        stderr);
    return 2;
  }
#if defined(__GLIBC__)
  // Every big buffer (a ledger's text, a message) mapped on its own, so that memory freed goes
  // back to the system: otherwise the C library raises this bound as big buffers are freed,
  // and keeps the later ones.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  use_binary_standard_streams();
  LedgerServer server;
  nlohmann::json message;
  std::string why;
  for (;;) {
    ReadOutcome outcome = read_message(stdin, message, why);
    if (outcome == ReadOutcome::ended) return server.shutting_down ? 0 : 1;
    if (outcome == ReadOutcome::malformed) {
      if (!write_message(stdout, message_text(parse_error(why)))) return 1;
      continue;
    }
    std::vector<std::string> replies;
    try {
      replies = handle_message(server, message);
    } catch (const nlohmann::json::exception& error) {
      // A message of an unexpected shape: an error for a request, nothing for a notification.
      if (message.is_object() && message.contains("id"))
        replies.push_back(message_text(
            {{"jsonrpc", "2.0"},
             {"id", message["id"]},
             {"error",
              {{"code", -32602}, {"message", std::string("invalid params: ") + error.what()}}}}));
    }
    for (const std::string& reply : replies)
      if (!write_message(stdout, reply)) return 1;
    if (server.exited) return server.exit_status;
  }
}
