#include "lsp/message.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

// Reads one header line, without its CR LF; false at the end of the stream.
static bool read_header_line(FILE* in, std::string& line) {
  line.clear();
  for (;;) {
    int c = fgetc(in);
    if (c == EOF) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // A header line is short; one that is not is no header.
    if (line.size() < 1024) line.push_back(static_cast<char>(c));
  }
}

static bool names_field(const std::string& line, const char* field) {
  size_t size = strlen(field);
  if (line.size() <= size || line[size] != ':') return false;
  for (size_t i = 0; i < size; ++i)
    if (tolower(static_cast<unsigned char>(line[i])) !=
        tolower(static_cast<unsigned char>(field[i])))
      return false;
  return true;
}

namespace {

// The bytes of one body as the stream gives them, a block at a time, and no more than its
// length.
struct BodyBytes {
  BodyBytes(FILE* stream, size_t length) : in(stream), left(length) {}
  FILE* in;
  size_t left;
  char block[1 << 16];
  size_t at = 0, filled = 0;
  bool ended = false;  // the stream ended before the body did

  bool more() {
    if (at < filled) return true;
    if (left == 0 || ended) return false;
    size_t want = left < sizeof block ? left : sizeof block;
    filled = fread(block, 1, want, in);
    at = 0;
    left -= filled;
    if (filled < want) ended = true;
    return filled > 0;
  }
};

// An input iterator over BodyBytes, as the JSON library reads its input; the end is the one
// whose bytes are null.
struct BodyIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  BodyBytes* bytes = nullptr;

  reference operator*() const { return bytes->block[bytes->at]; }
  BodyIterator& operator++() {
    ++bytes->at;
    return *this;
  }
  BodyIterator operator++(int) {
    BodyIterator before = *this;
    ++*this;
    return before;
  }
  bool at_end() const { return bytes == nullptr || !bytes->more(); }
  bool operator==(const BodyIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const BodyIterator& other) const { return !(*this == other); }
};

// Builds a message from the parser's events as the library's own builder does, but takes each
// string's text from the parser rather than copying it: the text of a ledger opened whole is
// held once less while it is read.
struct MessageBuilder {
  using json = nlohmann::json;
  json& root;
  std::vector<json*> open;  // the objects and arrays being filled, innermost last
  json* member = nullptr;   // the object member whose key came last

  explicit MessageBuilder(json& message) : root(message) {}

  template <typename Value>
  json* put(Value&& value) {
    if (open.empty()) {
      root = json(std::forward<Value>(value));
      return &root;
    }
    if (open.back()->is_array()) {
      open.back()->push_back(json(std::forward<Value>(value)));
      return &open.back()->back();
    }
    *member = json(std::forward<Value>(value));
    return member;
  }
  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(json::number_float_t value, const std::string&) {
    return put(value) != nullptr;
  }
  bool string(std::string& value) { return put(std::move(value)) != nullptr; }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) {
    open.push_back(put(json::object()));
    return true;
  }
  bool key(std::string& name) {
    member = &(*open.back())[name];
    return true;
  }
  bool end_object() {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open.push_back(put(json::array()));
    return true;
  }
  bool end_array() {
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

ReadOutcome read_message(FILE* in, nlohmann::json& message, std::string& why) {
  std::string line;
  bool has_length = false, bad_length = false;
  unsigned long long length = 0;
  for (;;) {
    if (!read_header_line(in, line)) return ReadOutcome::ended;
    if (line.empty()) {
      if (has_length || bad_length) break;
      continue;  // blank lines between messages are passed over
    }
    if (names_field(line, "Content-Length")) {
      const char* digits = line.c_str() + strlen("Content-Length:");
      while (*digits == ' ' || *digits == '\t') ++digits;
      char* end = nullptr;
      length = strtoull(digits, &end, 10);
      has_length = isdigit(static_cast<unsigned char>(*digits)) && *end == '\0';
      bad_length = !has_length;
    }
  }
  if (bad_length) {
    why = "a message whose Content-Length is not a number";
    return ReadOutcome::malformed;
  }
  if (length > message_size_max) {
    for (unsigned long long left = length; left > 0; --left)
      if (fgetc(in) == EOF) return ReadOutcome::ended;
    why = "a message longer than the server reads";
    return ReadOutcome::malformed;
  }
  // Read as it comes, so that a length the bytes never reach costs no memory of that size.
  auto bytes = std::make_unique<BodyBytes>(in, static_cast<size_t>(length));
  MessageBuilder builder(message);
  if (!nlohmann::json::sax_parse(BodyIterator{bytes.get()}, BodyIterator{}, &builder))
    message = nlohmann::json(nlohmann::json::value_t::discarded);
  // What the parser left of a body that is not JSON is passed over.
  while (bytes->more()) bytes->at = bytes->filled;
  if (bytes->ended) return ReadOutcome::ended;
  if (message.is_discarded()) {
    why = "a message that is not JSON";
    return ReadOutcome::malformed;
  }
  return ReadOutcome::message;
}

bool write_message(FILE* out, const std::string& body) {
  char header[64];
  int size = snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.size());
  return fwrite(header, 1, static_cast<size_t>(size), out) == static_cast<size_t>(size) &&
         fwrite(body.data(), 1, body.size(), out) == body.size() && fflush(out) == 0;
}
