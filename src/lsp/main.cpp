// mivo-lsp: mivo's ledger pass as a language server, over standard input and output.

#include <cstdio>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/message.h"
#include "lsp/protocol.h"
#include "lsp/server.h"
#include "sys/files.h"
#include "sys/process.h"

namespace {

struct StandardInput final : ByteSource {
  ptrdiff_t read_some(char* into, size_t most) override {
    return ::read_some(standard_input(), into, most);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Clients name the transport they start a server for; standard input and output is the
    // only one there is.
    if (strcmp(argv[i], "--stdio") == 0) continue;
    if (strcmp(argv[i], "--version") == 0) {
      fputs("mivo-lsp " MIVO_VERSION "\n", stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    fputs(
        "usage: mivo-lsp [--stdio] [--version] (a language server: it speaks the Language "
        "Server Protocol on its standard input and output)\n",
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
  StandardInput input;
  MessageReader reader(input);
  nlohmann::json message;
  std::string why;
  for (;;) {
    ReadOutcome outcome = reader.read(message, why);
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
        replies.push_back(message_text(error_response(
            message["id"], invalid_params, std::string("invalid params: ") + error.what())));
    }
    for (const std::string& reply : replies)
      if (!write_message(stdout, reply)) return 1;
    if (server.exited) return server.exit_status;
  }
}
