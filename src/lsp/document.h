#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger_text.h"
#include "ledger/run_settings.h"

// The document store: a ledger as the client holds it, its text and where each of its lines
// starts, kept with each change, and the passes over it, kept across changes.

// A pass over a document's text, made when asked for and then kept, with its room, across
// changes.
struct KeptPass {
  TextPass pass;
  bool current = false;
  size_t unchanged_before = 0;  // when not current: the text is as passed before this byte
};

// A reconciliation going on in a ledger: the statement's ending balance in cents, and the line
// it closes at (counted from 0; -1 for the last).
struct Reconcile {
  int64_t statement = 0;
  int64_t closing_line = -1;
};

struct Document {
  std::string text;
  // Where each of the client's lines starts (a line feed, CR LF or a carriage return alone ends
  // one), kept with each change.
  std::vector<size_t> line_starts{0};
  // Why the document is not formatted, when its file on disk is not UTF-8: the client's text is
  // a conversion, so columns counted in its bytes would stand elsewhere in the file's.
  std::string not_formatted;
  // Why the server's text is no longer the client's, once a change could not be made to it:
  // until the client sends its whole text again, every answer would be about other text, and an
  // edit made from it would put back what the client took away.
  std::string out_of_step;
  // The settings the client gives for this ledger's scope, when it gives some.
  bool own_settings = false;
  RunSettings settings;
  bool inlay_hints = true;
  KeptPass every_entry, starred;  // summing every entry, and the starred (cleared) alone
  bool reconciling = false;
  Reconcile reconcile;
};

// A line of the document as the client counts lines, without its line end.
struct DocumentLine {
  std::string_view text;
  bool lone_cr_end = false;  // ended by a carriage return alone
};

// A position as the client sends it: a line and a character in it (see positions.h).
struct Position {
  size_t line = 0, character = 0;
};

// The whole text, taken from the caller.
void set_text(Document& document, std::string text);

// Line `index` of a document (one that exists).
DocumentLine document_line(const Document& document, size_t index);

inline size_t line_count(const Document& document) {
  return document.line_starts.size();
}

// The byte a position names. A line past the last is the end of the text (clients end a
// deletion of the last line there), a character past a line's end is that end.
size_t offset_of(const Document& document, Position position, bool utf8);

// The client's line that holds byte `at` of the text.
size_t line_of_byte(const Document& document, size_t at);

// Replaces the text from `start` to `end` by `replacement`, and sets `changed_at` to where the
// change begins; false, changing nothing, when the end stands before the start.
bool replace_range(Document& document, Position start, Position end, std::string_view replacement,
                   bool utf8, size_t& changed_at);

// After a change at byte `at` (or of the settings, at 0), the passes are made again from there
// when next asked for.
void passes_changed(Document& document, size_t at);

// The pass over a document as it stands, summing every entry or the starred alone, made once
// for each text and settings; after a change, the lines before it keep their pass.
const TextPass& pass_of(Document& document, const RunSettings& settings, bool starred);

// The line of a pass that holds the client's line `index`, or npos for a line after what the
// pass read (after a Ctrl-Z). They are the same line but after a carriage return alone, which
// ends a line for the client and not for mivo.
size_t passed_line_of(const Document& document, const TextPass& pass, size_t index);

// The client's line where line `passed` of a pass (counted from 0; possibly the refused line
// just after those the pass holds) starts.
size_t client_line_of(const Document& document, const TextPass& pass, size_t passed);
