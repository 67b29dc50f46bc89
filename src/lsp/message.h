#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The base protocol of the Language Server Protocol: each message is a header part
// ("Content-Length: N" and other fields, each line ended by CR LF, then an empty line) and a
// body of N bytes of JSON.

// The largest body read; a longer one is skipped whole and said to be too long.
constexpr size_t message_size_max = size_t{256} << 20;

enum class ReadOutcome {
  message,    // `body` holds a message
  malformed,  // a header part without a length, or a body too long: skipped, `body` says why
  ended,      // the stream ended (between messages or inside one)
};

ReadOutcome read_message(FILE* in, std::string& body);

// Writes one message with its header and flushes it; false when the stream is gone.
bool write_message(FILE* out, const std::string& body);
