/*
 * Builds the JSON messages the server sends and reads values out of those it receives.
 * show_message goes through notification and parse_error through error_response, so they share one
 * envelope for each kind. Of the readers, count_of, position_of and text_document_uri report bad
 * input by their result, while line_at and position_at throw when a key is absent.
 */
#include "lsp/protocol.h"

#include <cstdio>

#include "lsp/positions.h"

json response(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json notification(const char* method, json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

json show_message(int type, const std::string& message) {
  return notification("window/showMessage", {{"type", type}, {"message", "mivo: " + message}});
}

// A count the protocol sends as a non-negative integer; false for anything else.
bool count_of(const json& value, size_t& count) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    // Where size_t is 32 bits, a larger count is held at the maximum rather than wrapped to a
    // small one.
    count = number > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(number);
    return true;
  }
  // The library stores signed and unsigned integers apart, so a non-negative value can still
  // arrive here. A float such as 3.0 is refused.
  if (!value.is_number_integer() || value.get<int64_t>() < 0) return false;
  count = static_cast<size_t>(value.get<int64_t>());
  return true;
}

// A position as the client sends it; false for what is none.
bool position_of(const json& sent, Position& position) {
  // The keys are tested first because [] on a const object requires them to exist. On false,
  // position may already hold the new line.
  return sent.is_object() && sent.contains("line") && sent.contains("character") &&
         count_of(sent["line"], position.line) && count_of(sent["character"], position.character);
}

json range(size_t line, size_t start, size_t end_line, size_t end) {
  return {{"start", {{"line", line}, {"character", start}}},
          {"end", {{"line", end_line}, {"character", end}}}};
}

// Text as the inside of a JSON string; bytes that are not UTF-8 become U+FFFD, as every other
// message sends them.
void append_json_text(std::string& out, std::string_view text) {
  // Start of the run not yet copied: plain bytes are appended in one piece, when a byte needing an
  // escape is met or at the end.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) continue;
    if (c >= 0x80) {
      size_t size = utf8_sequence_size(text, i);
      if (size > 0) {
        // The loop's ++i takes the last step: a 3-byte sequence at 5 moves i to 7, then 8.
        i += size - 1;
        continue;
      }
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x80) {
          // Each stray byte gets its own U+FFFD, written here as its three UTF-8 bytes.
          out += "\xEF\xBF\xBD";
        } else {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

const std::string* text_document_uri(const json& params) {
  if (!params.is_object() || !params.contains("textDocument")) return nullptr;
  const json& document = params["textDocument"];
  if (!document.is_object() || !document.contains("uri") || !document["uri"].is_string())
    return nullptr;
  // Points into params, so it is good only while that string stays in place.
  return document["uri"].get_ptr<const std::string*>();
}

size_t line_at(const json& position) {
  return position.at("line").get<size_t>();
}

Position position_at(const json& position) {
  return {position.at("line").get<size_t>(), position.at("character").get<size_t>()};
}

json parse_error(const std::string& why) {
  return error_response(nullptr, parse_error_code, why);
}

std::string message_text(const json& message) {
  // Without replace, dump throws on a string that is not UTF-8; -1 keeps the text on one line.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An id as JSON-RPC has them: a string or a whole number (or null, which it allows).
bool is_id(const json& id) {
  return id.is_string() || id.is_number_integer() || id.is_null();
}
