#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// The base protocol of the Language Server Protocol: each message is a header part
// ("Content-Length: N" and other fields, each line ended by CR LF, then an empty line) and a
// body of N bytes of JSON.

// The largest body read; a longer one is refused and the stream read again from the next
// header.
constexpr size_t message_size_max = size_t{256} << 20;

enum class ReadOutcome {
  message,    // `message` holds a message
  malformed,  // a frame without a usable length, or a body not JSON: said in `why`, passed over
  ended,      // the stream ended (between messages or inside one)
};

// Where messages come from: up to `most` bytes, as many as have come (waiting for one at
// least), 0 at the end of the stream, -1 when it fails.
class ByteSource {
 public:
  virtual ptrdiff_t read_some(char* into, size_t most) = 0;

 protected:
  ~ByteSource() = default;
};

// Reads the messages of one stream. After a malformed frame it passes over bytes up to the
// next "Content-Length:" field, so that one bad frame costs only itself: a body whose length
// was said wrong, or that had none, cannot be told from the frames that follow it otherwise.
class MessageReader {
 public:
  explicit MessageReader(ByteSource& source);

  // Reads the next message. Its body is parsed as it comes from the stream, so that a big one
  // (a ledger opened whole) is not held twice. A malformed frame is said as soon as it is
  // seen to be one, without waiting for bytes that may never come.
  ReadOutcome read(nlohmann::json& message, std::string& why);

 private:
  enum class Header { line, blank, not_header, ended };
  friend struct BodyBytes;
  bool fill();
  int next_byte() {
    if (at_ == filled_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  Header read_header_line(std::string& line);
  bool find_next_header(std::string& line);

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  size_t at_ = 0, filled_ = 0;
  bool lost_ = false;  // the last frame was malformed: where it ends is not known
};

// Writes one message with its header and flushes it; false when the stream is gone.
bool write_message(FILE* out, const std::string& body);
