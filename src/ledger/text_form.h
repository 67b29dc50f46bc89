#pragma once

#include "ledger/text_stream.h"

// Text that mivo cannot read line by line without ruining it: read as bytes, UTF-16 and
// UTF-32 text would lose its shape when its line feed bytes go out as CR LF, and text whose
// lines end in carriage returns alone would become one line once they are dropped.

// How many bytes at the start of the input decide whether its lines end in carriage returns.
constexpr size_t text_form_window = 64 * 1024;

enum class TextForm { ledger, utf16, utf32, carriage_returns };

// Tells the form of the text whose start is the `size` bytes at `data`: UTF-16 or UTF-32 by
// its byte-order mark (FF FE, FE FF, 00 00 FE FF), or lines ended by carriage returns alone
// (two or more of them and no line feed in the first text_form_window bytes, up to a Ctrl-Z).
// The bytes must reach the text's end, the window's end, or a line feed or Ctrl-Z after the
// first four bytes.
TextForm text_form(const char* data, size_t size);

// Reads the start of the input and ends the process with a message naming the file and what
// it is, status 3, when it holds text of another form; nothing has been written yet.
void refuse_other_text(TextStream& in);
