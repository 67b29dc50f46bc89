/*
 * Ends the process with a message on standard error, and wraps allocation so that callers never
 * see null. Both allocators fail through die, which writes its pieces, runs the registered cleanup
 * and then exits.
 */
#include "ledger/fatal.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "sys/files.h"

bool write_text(FileHandle fd, const char* text, size_t size) {
  const char* end = text + size;
  while (text < end) {
    const char* lf = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(end - text)));
    // Text after the last line feed goes out as it is, with no line end added.
    if (lf == nullptr) return write_all(fd, text, static_cast<size_t>(end - text));
    if (!write_all(fd, text, static_cast<size_t>(lf - text)) || !write_all(fd, "\r\n", 2))
      return false;
    text = lf + 1;
  }
  return true;
}

static void (*exit_cleanup)() = nullptr;

void set_exit_cleanup(void (*cleanup)()) {
  exit_cleanup = cleanup;
}

void die(int status, const char* first, const char* second, const char* third, const char* fourth,
         const char* fifth) {
  for (const char* piece : {first, second, third, fourth, fifth})
    if (piece != nullptr) write_text(standard_error(), piece, strlen(piece));
  if (exit_cleanup != nullptr) exit_cleanup();
  std::exit(status);
}

void die_out_of_memory() {
  die(status_out_of_memory, "ran out of memory.");
}

void* alloc_or_die(size_t size) {
  // The block comes zeroed; a size of 0 becomes 1, since calloc may return null for 0 without
  // having failed.
  void* block = calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) die_out_of_memory();
  return block;
}

void* realloc_or_die(void* block, size_t size) {
  // Bytes gained by growing are not zeroed, unlike those of alloc_or_die.
  void* grown = realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr) die_out_of_memory();
  return grown;
}
