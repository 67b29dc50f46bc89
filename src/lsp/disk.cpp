#include "lsp/features.h"

#include <cctype>

#include "lsp/message.h"
#include "lsp/positions.h"
#include "sys/files.h"

namespace {

// The path a file: URI names, its %XX escapes decoded; empty for any other URI.
std::string path_of(const std::string& uri) {
  const std::string scheme = "file://";
  if (uri.compare(0, scheme.size(), scheme) != 0) return {};
  std::string path;
  for (size_t i = scheme.size(); i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
        isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
      path.push_back(static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
#ifdef _WIN32
  // file:///C:/folder/ledger.txt names C:/folder/ledger.txt.
  if (path.size() >= 3 && path[0] == '/' && isalpha(static_cast<unsigned char>(path[1])) &&
      path[2] == ':')
    path.erase(0, 1);
#endif
  return path;
}

}  // namespace

// Why the file behind a document is not one to format, if it is not: its bytes are not UTF-8.
// Only read, never written; a file that cannot be read is taken as the client's text.
std::string other_encoding(const std::string& uri) {
  std::string path = path_of(uri);
  if (path.empty()) return {};
  FileHandle file = open_regular_file(path.c_str());
  if (file == no_file) return {};
  std::string bytes;
  char block[1 << 16];
  ptrdiff_t got;
  while (bytes.size() < message_size_max && (got = read_some(file, block, sizeof block)) > 0)
    bytes.append(block, static_cast<size_t>(got));
  close_handle(file);
  // A UTF-8 mark is UTF-8 too.
  return is_utf8(bytes) ? std::string() : "the file on disk is not UTF-8";
}
