#include "lsp/message.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

static bool names_field(const std::string& line, const char* field) {
  size_t size = strlen(field);
  if (line.size() <= size || line[size] != ':') return false;
  for (size_t i = 0; i < size; ++i)
    if (tolower(static_cast<unsigned char>(line[i])) !=
        tolower(static_cast<unsigned char>(field[i])))
      return false;
  return true;
}

// A character a header field's name may hold (a token's, as HTTP has them).
static bool is_token_char(int c) {
  return isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

struct BodyBytes;

namespace {

// An input iterator over one body's bytes in the reader's buffer, as the JSON library reads its
// input, and no more than its length; the end is the one whose bytes are null.
struct BodyIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  BodyBytes* bytes = nullptr;

  reference operator*() const;
  BodyIterator& operator++();
  BodyIterator operator++(int) {
    BodyIterator before = *this;
    ++*this;
    return before;
  }
  bool at_end() const;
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

// The bytes of one body, read from the reader's buffer as the parser takes them: a window of the
// buffer that holds only the body's bytes, so that a byte costs one comparison.
struct BodyBytes {
  MessageReader& reader;
  size_t left;            // the body's bytes not yet in the window
  size_t window_end = 0;  // the window ends here in the buffer
  bool ended = false;     // the stream ended before the body did

  const char& current() const { return reader.buffer_[reader.at_]; }
  void advance() { ++reader.at_; }
  bool more() {
    if (reader.at_ < window_end) return true;
    if (left == 0 || ended) return false;
    if (reader.at_ == reader.filled_ && !reader.fill()) {
      ended = true;
      return false;
    }
    size_t take = std::min(left, reader.filled_ - reader.at_);
    window_end = reader.at_ + take;
    left -= take;
    return true;
  }
  // The body's bytes the parser has taken.
  size_t taken(size_t length) const {
    return length - left - (window_end > reader.at_ ? window_end - reader.at_ : 0);
  }
};

namespace {

BodyIterator::reference BodyIterator::operator*() const {
  return bytes->current();
}

BodyIterator& BodyIterator::operator++() {
  bytes->advance();
  return *this;
}

bool BodyIterator::at_end() const {
  return bytes == nullptr || !bytes->more();
}

}  // namespace

constexpr size_t buffer_size = size_t{1} << 16;

MessageReader::MessageReader(ByteSource& source)
    : source_(source), buffer_(std::make_unique<char[]>(buffer_size)) {}

// Reads what has come into the buffer, which has been read to its end.
bool MessageReader::fill() {
  ptrdiff_t got = source_.read_some(buffer_.get(), buffer_size);
  at_ = 0;
  filled_ = got > 0 ? static_cast<size_t>(got) : 0;
  return filled_ > 0;
}

// One header line, without its line end. A line is no header as soon as its name holds a byte
// no name may hold, so that a body sent without a header part is said at its first byte.
MessageReader::Header MessageReader::read_header_line(std::string& line) {
  line.clear();
  bool in_name = true;
  for (;;) {
    int c = next_byte();
    if (c == EOF) return Header::ended;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) return Header::blank;
      return in_name ? Header::not_header : Header::line;
    }
    if (!line.empty() && line.back() == '\r') return Header::not_header;  // a carriage return alone
    if (in_name && c == ':') {
      if (line.empty()) return Header::not_header;
      in_name = false;
    } else if (in_name && c != '\r' && !is_token_char(c)) {
      return Header::not_header;
    }
    // A header line is short; one that is not is no header.
    if (line.size() >= 1024) return Header::not_header;
    line.push_back(static_cast<char>(c));
  }
}

// Passes over bytes to the next "Content-Length:" (in any case) and reads the rest of its line
// into `line`; false when the stream ends first.
bool MessageReader::find_next_header(std::string& line) {
  static const char field[] = "content-length:";
  const size_t size = sizeof field - 1;
  size_t matched = 0;
  while (matched < size) {
    int c = next_byte();
    if (c == EOF) return false;
    // 'c' starts the field and stands nowhere else in it, so a mismatch restarts at this byte.
    int lower = tolower(c);
    matched = lower == field[matched] ? matched + 1 : lower == field[0] ? 1 : 0;
  }
  line = "Content-Length:";
  for (;;) {
    int c = next_byte();
    if (c == EOF) return false;
    if (c == '\n') break;
    if (line.size() < 1024) line.push_back(static_cast<char>(c));
  }
  if (line.back() == '\r') line.pop_back();
  return true;
}

namespace {

enum class Length { number, not_number, too_long };

// A Content-Length's value: digits, blanks around them.
Length read_length(const std::string& line, size_t& length) {
  size_t at = strlen("Content-Length:");
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  size_t end = line.size();
  while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (at == end) return Length::not_number;
  bool too_long = false;
  length = 0;
  for (size_t i = at; i < end; ++i) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) return Length::not_number;
    if (!too_long) length = length * 10 + static_cast<size_t>(line[i] - '0');
    if (length > message_size_max) too_long = true;
  }
  return too_long ? Length::too_long : Length::number;
}

}  // namespace

ReadOutcome MessageReader::read(nlohmann::json& message, std::string& why) {
  std::string line;
  bool have_line = false;
  if (lost_) {
    lost_ = false;
    if (!find_next_header(line)) return ReadOutcome::ended;
    have_line = true;
  }
  bool any_field = false, has_length = false;
  Length length_read = Length::number;
  size_t length = 0;
  auto lost = [&](const char* words) {
    lost_ = true;
    why = words;
    return ReadOutcome::malformed;
  };
  for (;;) {
    Header header = have_line ? Header::line : read_header_line(line);
    have_line = false;
    if (header == Header::ended) return ReadOutcome::ended;
    if (header == Header::blank) {
      if (any_field) break;
      continue;  // blank lines between messages are passed over
    }
    if (header == Header::not_header) return lost("a message without a header part");
    any_field = true;
    if (names_field(line, "Content-Length")) {
      has_length = true;
      length_read = read_length(line, length);
    }
  }
  if (!has_length) return lost("a message without a Content-Length");
  if (length_read == Length::not_number)
    return lost("a message whose Content-Length is not a number");
  if (length_read == Length::too_long) return lost("a message longer than the server reads");
  // Read as it comes, so that a length the bytes never reach costs no memory of that size.
  BodyBytes bytes{*this, length};
  MessageBuilder builder(message);
  bool parsed = nlohmann::json::sax_parse(BodyIterator{&bytes}, BodyIterator{}, &builder);
  if (bytes.ended) return ReadOutcome::ended;
  if (parsed) return ReadOutcome::message;
  message = nlohmann::json(nlohmann::json::value_t::discarded);
  // The parser stops within a few bytes of where the body went wrong; a length said too short
  // ends a body inside the next frame's header, so that header is looked for from a little
  // before there (never as far back as this frame's own header).
  size_t back = std::min({size_t{16}, bytes.taken(length), at_});
  at_ -= back;
  return lost("a message that is not JSON");
}

bool write_message(FILE* out, const std::string& body) {
  char header[64];
  int size = snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.size());
  return fwrite(header, 1, static_cast<size_t>(size), out) == static_cast<size_t>(size) &&
         fwrite(body.data(), 1, body.size(), out) == body.size() && fflush(out) == 0;
}
