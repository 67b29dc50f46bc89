#include "ledger/text_form.h"

#include <cstring>

#include "ledger/chars.h"
#include "ledger/fatal.h"

TextForm text_form(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (size >= 4 && bytes[0] == 0x00 && bytes[1] == 0x00 && bytes[2] == 0xFE && bytes[3] == 0xFF)
    return TextForm::utf32;
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return size >= 4 && bytes[2] == 0x00 && bytes[3] == 0x00 ? TextForm::utf32 : TextForm::utf16;
  if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return TextForm::utf16;

  if (size > text_form_window) size = text_form_window;
  if (const void* z = memchr(data, ctrl_z, size))
    size = static_cast<size_t>(static_cast<const char*>(z) - data);
  if (memchr(data, '\n', size) != nullptr) return TextForm::ledger;
  const void* first_cr = memchr(data, '\r', size);
  if (first_cr == nullptr) return TextForm::ledger;
  const char* after = static_cast<const char*>(first_cr) + 1;
  bool second_cr = memchr(after, '\r', static_cast<size_t>(data + size - after)) != nullptr;
  return second_cr ? TextForm::carriage_returns : TextForm::ledger;
}

// True when the bytes read so far are enough for text_form: the text or the window has ended,
// or a line feed or Ctrl-Z stands in them once the byte-order mark can be seen.
static bool enough_to_tell(const TextStream& in) {
  if (in.input_ended || in.filled >= text_form_window) return true;
  if (in.filled < 4) return false;
  return memchr(in.data, '\n', in.filled) != nullptr ||
         memchr(in.data, ctrl_z, in.filled) != nullptr;
}

void refuse_other_text(TextStream& in) {
  // A ledger typed at a terminal is told by its first line feed, without waiting for more.
  while (!enough_to_tell(in)) read_more(in);
  switch (text_form(in.data, in.filled)) {
    case TextForm::ledger:
      return;
    case TextForm::utf16:
      die(status_failure, in.path, " is UTF-16 text; save it as UTF-8 and run again.");
    case TextForm::utf32:
      die(status_failure, in.path, " is UTF-32 text; save it as UTF-8 and run again.");
    case TextForm::carriage_returns:
      die(status_failure, in.path,
          " ends its lines with carriage returns alone; save it with line feeds and run again.");
  }
}
