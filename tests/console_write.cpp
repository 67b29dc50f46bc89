// console_write.exe HEX [CUT...]: writes the bytes HEX spells to standard output through the
// console layer, in pieces that end at the byte offsets CUT, so that a character can be cut
// between two writes; a piece whose CUT begins with "e" goes to standard error instead. Exits
// 1 when a write fails, 2 when a stream is no console.

#include <cstdlib>
#include <cstring>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "sys/console.h"

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  std::string bytes;
  for (const char* hex = argv[1]; hex[0] != '\0' && hex[1] != '\0'; hex += 2)
    bytes += static_cast<char>(std::strtoul(std::string(hex, 2).c_str(), nullptr, 16));
  FileHandle out = reinterpret_cast<FileHandle>(GetStdHandle(STD_OUTPUT_HANDLE));
  FileHandle err = reinterpret_cast<FileHandle>(GetStdHandle(STD_ERROR_HANDLE));
  if (!is_console(out) || !is_console(err)) return 2;
  size_t at = 0;
  for (int i = 2; i <= argc; ++i) {
    const char* cut = i < argc ? argv[i] : "";
    bool to_error = cut[0] == 'e';
    size_t end = i < argc ? std::strtoul(cut + (to_error ? 1 : 0), nullptr, 10) : bytes.size();
    if (!write_console(to_error ? err : out, bytes.data() + at, end - at)) return 1;
    at = end;
  }
  return 0;
}
