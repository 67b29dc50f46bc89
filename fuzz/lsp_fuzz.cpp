// The language server's message reader and dispatch on any bytes a client might send: no
// crash, no hang, and every answer JSON.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // The bytes a few at a time, as a pipe may give them.
  struct Bytes final : ByteSource {
    const uint8_t* at;
    const uint8_t* end;
    ptrdiff_t read_some(char* into, size_t most) override {
      size_t left = static_cast<size_t>(end - at);
      size_t n = std::min({most, left, size_t{7} + left % 64});
      memcpy(into, at, n);
      at += n;
      return static_cast<ptrdiff_t>(n);
    }
  } bytes;
  bytes.at = data;
  bytes.end = data + size;
  MessageReader reader(bytes);
  nlohmann::json message;
  std::string why;
  for (int messages = 0; messages < 64 && !server.exited; ++messages) {
    ReadOutcome outcome = reader.read(message, why);
    if (outcome == ReadOutcome::ended) break;
    if (outcome == ReadOutcome::malformed) continue;
    try {
      for (const std::string& reply : handle_message(server, message))
        if (!nlohmann::json::accept(reply)) __builtin_trap();
    } catch (const nlohmann::json::exception&) {
      // Answered as invalid params by the program.
    }
  }
  return 0;
}
