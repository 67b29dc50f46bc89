#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lsp/document.h"

// The protocol's shapes: JSON-RPC's messages and error codes, and the protocol's ranges and
// positions as JSON.

using json = nlohmann::json;

// JSON-RPC's and the protocol's error codes.
constexpr int parse_error_code = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int server_not_initialized = -32002;

json response(const json& id, json result);
json error_response(const json& id, int code, const std::string& message);
json notification(const char* method, json params);
// window/showMessage: 1 an error, 2 a warning, 3 information.
json show_message(int type, const std::string& message);

// The error response to a body that is not JSON, or to a malformed header part.
json parse_error(const std::string& why);

// A message as it is sent: its JSON text, where text that is not UTF-8 is sent with stand-ins
// rather than not at all.
std::string message_text(const json& message);

// Text as the inside of a JSON string; bytes that are not UTF-8 become U+FFFD, as every other
// message sends them.
void append_json_text(std::string& out, std::string_view text);

// A count the protocol sends as a non-negative integer; false for anything else.
bool count_of(const json& value, size_t& count);

// A position as the client sends it; false for what is none.
bool position_of(const json& sent, Position& position);

// A position's line, and a position, that must be there (else the JSON library throws, which
// the request is answered as invalid params for).
size_t line_at(const json& position);
Position position_at(const json& position);

json range(size_t line, size_t start, size_t end_line, size_t end);

// params.textDocument.uri, or null.
const std::string* text_document_uri(const json& params);

// An id as JSON-RPC has them: a string or a whole number (or null, which it allows).
bool is_id(const json& id);
