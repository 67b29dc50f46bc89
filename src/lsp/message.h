#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

// The base protocol of the Language Server Protocol: each message is a header part
// ("Content-Length: N" and other fields, each line ended by CR LF, then an empty line) and a
// body of N bytes of JSON.

// The largest body read; a longer one is skipped whole and said to be too long.
constexpr size_t message_size_max = size_t{256} << 20;

enum class ReadOutcome {
  message,    // `message` holds a message
  malformed,  // a header part without a length, a body too long or not JSON: skipped, `why`
  ended,      // the stream ended (between messages or inside one)
};

// Reads the next message. Its body is parsed as it comes from the stream, so that a big one (a
// ledger opened whole) is not held twice.
ReadOutcome read_message(FILE* in, nlohmann::json& message, std::string& why);

// Writes one message with its header and flushes it; false when the stream is gone.
bool write_message(FILE* out, const std::string& body);
