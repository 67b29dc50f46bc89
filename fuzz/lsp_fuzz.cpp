// The language server's message reader and dispatch on any bytes a client might send: no
// crash, no hang, and every answer JSON.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "lsp/message.h"
#include "lsp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh server that has opened one ledger, so that the bytes reach its documents too.
  LedgerServer server;
  nlohmann::json initialize = {{"jsonrpc", "2.0"},
                               {"id", 0},
                               {"method", "initialize"},
                               {"params", {{"capabilities", nlohmann::json::object()}}}};
  handle_message(server, initialize);
  nlohmann::json open = {
      {"jsonrpc", "2.0"},
      {"method", "textDocument/didOpen"},
      {"params", {{"textDocument", {{"uri", "file:///l"}, {"text", "=1.00\na -2.00\n"}}}}}};
  handle_message(server, open);
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  nlohmann::json message;
  std::string why;
  for (int messages = 0; messages < 64 && !server.exited; ++messages) {
    ReadOutcome outcome = read_message(in, message, why);
    if (outcome == ReadOutcome::ended) break;
    if (outcome == ReadOutcome::malformed) continue;
    try {
      for (const std::string& reply : handle_message(server, message))
        if (!nlohmann::json::accept(reply)) __builtin_trap();
    } catch (const nlohmann::json::exception&) {
      // Answered as invalid params by the program.
    }
  }
  fclose(in);
  return 0;
}
