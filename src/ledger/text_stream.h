#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sys/file_stamp.h"
#include "sys/files.h"
#include "sys/output_file.h"

// A ledger file opened as text: carriage returns are dropped and a Ctrl-Z ends the input on
// reading, and every line feed goes out as CR LF on writing. Reading and writing go through
// one large block buffer, so a line costs no system call.
struct TextStream {
  char mode = 0;               // 'r' or 'w'; 0 while the slot is empty
  const char* path = nullptr;  // the name given on the command line, for messages
  char* data = nullptr;        // the block buffer
  size_t capacity = 0;
  size_t start = 0;             // reading: first byte not yet handed out as a line
  size_t scan = 0;              // reading: where the search for the next line feed resumes
  size_t cleaned = 0;           // reading: the bytes before are free of carriage returns and Ctrl-Z
  size_t filled = 0;            // reading: end of the bytes read; writing: bytes waiting
  bool input_ended = false;     // reading: the end of the file or a Ctrl-Z has been met
  bool ctrl_z_met = false;      // reading: a Ctrl-Z ended the input
  bool ctrl_z_in_line = false;  // reading: text of its line stands before that Ctrl-Z
  bool text_after_ctrl_z = false;  // reading: more than line ends and Ctrl-Z follow it
  FileHandle input = no_file;
  FileStamp stamp;  // reading: the input as it was opened, kept after it is closed
  OutputFile output;
};

// One line handed out by read_line: its bytes up to and with its line feed, if it has one,
// changeable in place.
struct Line {
  char* text = nullptr;
  size_t size = 0;
};

// Opens `path` with mode 'r' or 'w' into the empty `slot`, or ends the process with
// "couldn't open %s for %s.". A regular output is written to a new file beside it; when none
// can be made there, the output is refused rather than written in place.
void open_file(TextStream& slot, const char* path, char mode);

// Sets up `slot` over an open file that is read or written as it is (no replacement).
void attach_file(TextStream& slot, FileHandle file, const char* name, char mode);

// Writes out everything an output holds, flushes a replacement to disk and closes its
// descriptor: every step that can fail before the output takes its place. A failure ends the
// process with "couldn't write %s.". An output already finished is left alone.
void finish_output(TextStream& out);

// Closes the stream in `slot`, if any, and empties the slot. Closing an output finishes it
// and puts a replacement in place of the target; nothing can fail after that. An input that
// changes before then ends the process with "%s changed during the run." and the old output.
void close_file(TextStream& slot);

// Ends the process with "%s changed during the run." when the input opened last is a regular
// file that has changed since it was opened, or whose name now leads to another file.
void check_input_unchanged();

// Hands out the next line, or returns false at the end of the input. A read error ends the
// process with "couldn't read %s.".
bool read_line(TextStream& in, Line& line);

// Whether a Ctrl-Z ended the input before text that reading drops: anything but carriage
// returns, line feeds and further Ctrl-Z after it. Reads the rest of the file to tell, once
// every line has been handed out; a read error ends the process with "couldn't read %s.".
bool text_after_ctrl_z(TextStream& in);

// Whether the output is the input itself: the same name, or a name that leads to the same
// file as it was read. A name that cannot be looked at is taken for the input.
bool output_is_input(const TextStream& in, const TextStream& out);

// Whether `path` names the input's file (or cannot be told apart from it).
bool names_input(const TextStream& in, const char* path);

// Reads the next block of the input behind the bytes already read, which stay where they are
// when no line has been handed out yet; sets input_ended at the end of the file.
void read_more(TextStream& in);

// Writes out the buffer and queues bytes that did not fit in it; a failed write ends the
// process with "couldn't write %s.".
void write_through(TextStream& out, const char* data, size_t size);

// Reading: the bytes read but not yet handed out end at pending_input_end, and are followed by
// at least `input_slack` zero bytes, so that they may be looked at in blocks. They may still
// hold carriage returns and a Ctrl-Z, which read_line takes out; the byte before them is a
// line feed.
constexpr size_t input_slack = 64;
inline char* pending_input(TextStream& in) {
  return in.data + in.start;
}
inline char* pending_input_end(TextStream& in) {
  return in.data + in.filled;
}

// Reading: the bytes before `to` have been handed out.
inline void take_input(TextStream& in, const char* to) {
  in.start = in.scan = static_cast<size_t>(to - in.data);
}

// Queues bytes for the output; a failed write ends the process with "couldn't write %s.".
inline void write_bytes(TextStream& out, const char* data, size_t size) {
  if (size > out.capacity - out.filled) {
    write_through(out, data, size);
    return;
  }
  memcpy(out.data + out.filled, data, size);
  out.filled += size;
}

// Returns room for `size` bytes at the end of the output's buffer; the caller fills it and
// adds what it used to `out.filled`.
char* output_room(TextStream& out, size_t size);

// On a fatal exit: discards a replacement output, or delivers what a direct one holds.
void abandon_output();
