#include "lsp/message.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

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

ReadOutcome read_message(FILE* in, std::string& body) {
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
    body = "a message whose Content-Length is not a number";
    return ReadOutcome::malformed;
  }
  if (length > message_size_max) {
    for (unsigned long long left = length; left > 0; --left)
      if (fgetc(in) == EOF) return ReadOutcome::ended;
    body = "a message longer than the server reads";
    return ReadOutcome::malformed;
  }
  // Read as it comes, so that a length the bytes never reach costs no memory of that size.
  body.clear();
  size_t wanted = static_cast<size_t>(length);
  while (body.size() < wanted) {
    size_t had = body.size();
    size_t piece = wanted - had < (size_t{1} << 20) ? wanted - had : (size_t{1} << 20);
    body.resize(had + piece);
    if (fread(body.data() + had, 1, piece, in) < piece) return ReadOutcome::ended;
  }
  return ReadOutcome::message;
}

bool write_message(FILE* out, const std::string& body) {
  char header[64];
  int size = snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.size());
  return fwrite(header, 1, static_cast<size_t>(size), out) == static_cast<size_t>(size) &&
         fwrite(body.data(), 1, body.size(), out) == body.size() && fflush(out) == 0;
}
