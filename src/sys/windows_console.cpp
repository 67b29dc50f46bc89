// Standard output and standard error in a Windows console: UTF-8 text written as UTF-16 with
// WriteConsoleW. Nothing here allocates, so that "ran out of memory." reaches the console too.

#include "sys/console.h"

#include "sys/windows_calls.h"

namespace {

// What is known of one standard handle.
struct ConsoleState {
  HANDLE handle = nullptr;
  bool console = false;
  char pending[4] = {};  // the start of a character whose end is still to come
  size_t pending_size = 0;
};

ConsoleState states[2];

ConsoleState* state_of(FileHandle file) {
  HANDLE handle = reinterpret_cast<HANDLE>(file);
  const DWORD which[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i) {
    if (handle != GetStdHandle(which[i])) continue;
    ConsoleState& state = states[i];
    if (state.handle != handle) {
      DWORD mode;
      state.handle = handle;
      state.console = handle != nullptr && MIVO_WIN(GetConsoleMode)(handle, &mode) != 0;
      state.pending_size = 0;
    }
    return &state;
  }
  return nullptr;
}

// The length of the UTF-8 character a byte starts; 1 for a byte that starts none.
size_t character_length(unsigned char lead) {
  return lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Where `data` can be cut at or before `size` without cutting a character: before the last
// character when its end is still to come.
size_t whole_characters(const char* data, size_t size) {
  size_t back = 0;
  while (back < 3 && back < size &&
         (static_cast<unsigned char>(data[size - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back == size) return size;  // no character starts here: not UTF-8, written as it is
  size_t need = character_length(static_cast<unsigned char>(data[size - 1 - back]));
  return back + 1 >= need ? size : size - 1 - back;
}

bool write_wide(HANDLE console, const char* data, size_t size) {
  wchar_t wide[1024];
  while (size > 0) {
    size_t piece = size < 1024 ? size : whole_characters(data, 1024);
    if (piece == 0) piece = size < 1024 ? size : 1024;  // not UTF-8 at all
    int units = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(piece), wide, 1024);
    if (units <= 0) return false;
    for (int done = 0; done < units;) {
      DWORD written = 0;
      if (!MIVO_WIN(WriteConsoleW)(console, wide + done, static_cast<DWORD>(units - done), &written,
                                   nullptr) ||
          written == 0)
        return false;
      done += static_cast<int>(written);
    }
    data += piece;
    size -= piece;
  }
  return true;
}

}  // namespace

bool is_console(FileHandle file) {
  ConsoleState* state = state_of(file);
  return state != nullptr && state->console;
}

bool write_console(FileHandle file, const char* data, size_t size) {
  ConsoleState& state = *state_of(file);
  // The end of a character begun in the last write.
  while (state.pending_size > 0 && size > 0) {
    state.pending[state.pending_size++] = *data++;
    --size;
    if (state.pending_size == character_length(static_cast<unsigned char>(state.pending[0])) ||
        state.pending_size == sizeof state.pending) {
      size_t whole = state.pending_size;
      state.pending_size = 0;
      if (!write_wide(state.handle, state.pending, whole)) return false;
    }
  }
  size_t whole = whole_characters(data, size);
  for (size_t i = whole; i < size; ++i) state.pending[state.pending_size++] = data[i];
  return write_wide(state.handle, data, whole);
}
