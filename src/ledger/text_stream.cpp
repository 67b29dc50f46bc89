#include "ledger/text_stream.h"

#include <cstdlib>
#include <cstring>

#include "ledger/chars.h"
#include "ledger/fatal.h"

#ifndef MIVO_BLOCK_SIZE
#define MIVO_BLOCK_SIZE (1 << 20)  // 1 MiB per read and per write
#endif
// A build for fuzzing sets a tiny block, so that lines cross block ends all the time.
constexpr size_t block_size = MIVO_BLOCK_SIZE;

// The output being written, so that a fatal exit can abandon it.
static TextStream* open_output = nullptr;
// The input, whose change during the run keeps the output from being put in place.
static const TextStream* watched_input = nullptr;

[[noreturn]] static void die_open(const char* path, char mode) {
  die(status_failure, "couldn't open ", path, mode == 'r' ? " for r." : " for w.");
}

[[noreturn]] static void die_write(const TextStream& out) {
  die(status_failure, "couldn't write ", out.path, ".");
}

// An input's buffer starts `input_guard` line feeds before its data, so that the byte before a
// line is always there to look at: a line feed before the first line as before every other.
constexpr size_t input_guard = 32;

static char* buffer_start(const TextStream& slot) {
  return slot.mode == 'r' ? slot.data - input_guard : slot.data;
}

static void set_up_buffer(TextStream& slot, const char* path, char mode) {
  slot.mode = mode;
  slot.path = path;
  slot.capacity = block_size;
  slot.start = slot.scan = slot.cleaned = slot.filled = 0;
  slot.input_ended = slot.ctrl_z_met = slot.ctrl_z_in_line = slot.text_after_ctrl_z = false;
  if (mode == 'w') {
    slot.data = static_cast<char*>(alloc_or_die(slot.capacity));
    return;
  }
  char* buffer = static_cast<char*>(alloc_or_die(input_guard + slot.capacity + input_slack));
  memset(buffer, '\n', input_guard);
  slot.data = buffer + input_guard;
  memset(slot.data, 0, input_slack);
}

void open_file(TextStream& slot, const char* path, char mode) {
  if (mode == 'r') {
    slot.input = open_for_reading(path);
    if (slot.input == no_file) die_open(path, 'r');
    set_up_buffer(slot, path, 'r');
    if (!stamp_file(slot.input, slot.stamp)) die(status_failure, "couldn't read ", path, ".");
    watched_input = &slot;
    return;
  }
  // Registered first, so that a fatal exit removes a new file whatever fails next.
  slot.path = path;
  slot.mode = 'w';
  open_output = &slot;
  set_exit_cleanup(abandon_output);
  if (!open_output_file(slot.output, path)) {
    // The output may have been refused because the input, the same file, was saved over.
    check_input_unchanged();
    die_open(path, 'w');
  }
  set_up_buffer(slot, path, 'w');
}

void attach_file(TextStream& slot, FileHandle file, const char* name, char mode) {
  if (mode == 'r')
    slot.input = file;
  else
    slot.output.file = file;
  set_up_buffer(slot, name, mode);
}

// The new file that replaces a regular output is made when its first bytes are to be written:
// a run that ends before then (a fault met in the ledger, text after a Ctrl-Z) has made
// nothing, so nothing is left to clean up and no full disk hides the reason.
static void make_output(TextStream& out) {
  if (make_output_file(out.output)) return;
  // The output may have been refused because the input, the same file, was saved over.
  check_input_unchanged();
  die_open(out.path, 'w');
}

static void send(TextStream& out, const char* data, size_t size) {
  make_output(out);
  if (!write_output(out.output, data, size)) die_write(out);
}

static void flush_output(TextStream& out) {
  if (out.filled > 0) send(out, out.data, out.filled);
  out.filled = 0;
}

void finish_output(TextStream& out) {
  if (out.mode != 'w' || out.data == nullptr) return;
  flush_output(out);
  make_output(out);
  if (!finish_output_file(out.output)) die_write(out);
  free(out.data);
  out.data = nullptr;
  out.capacity = 0;
  if (!out.output.replaces) open_output = nullptr;
}

[[noreturn]] static void die_changed(const TextStream& in, const char* kept = nullptr) {
  if (kept != nullptr)
    die(status_failure, in.path, " changed during the run; the changed file is in ", kept, ".");
  die(status_failure, in.path, " changed during the run.");
}

void check_input_unchanged() {
  const TextStream* in = watched_input;
  if (in == nullptr || !in->stamp.watched) return;
  StampCheck check = check_stamp(in->path, in->stamp);
  if (check == StampCheck::changed) die_changed(*in);
  if (check == StampCheck::unreadable) die(status_failure, "couldn't read ", in->path, ".");
}

void close_file(TextStream& slot) {
  if (slot.mode == 'w') {
    finish_output(slot);
    // As late as can be: the new text is on disk, and only its putting in place is left.
    check_input_unchanged();
    const FileStamp* watched = watched_input != nullptr ? &watched_input->stamp : nullptr;
    switch (put_in_place(slot.output, watched)) {
      case Placement::done:
        break;
      case Placement::failed:
        die_write(slot);
      case Placement::changed:
        die_changed(*watched_input);
      case Placement::kept_copy:
        die(status_failure, "couldn't write ", slot.path, "; its whole new text is in ",
            slot.output.kept_path.c_str(), ".");
      case Placement::changed_kept:
        die_changed(*watched_input, slot.output.kept_path.c_str());
    }
    open_output = nullptr;
  } else if (slot.mode == 'r') {
    (void)close_handle(slot.input);
    slot.input = no_file;
    free(buffer_start(slot));
  }
  slot.mode = 0;
  slot.data = nullptr;
  slot.capacity = 0;
}

void abandon_output() {
  TextStream* out = open_output;
  if (out == nullptr) return;
  open_output = nullptr;
  // A direct output gets what was written before the failure; a new file is removed.
  if (!out->output.replaces && out->output.file != no_file && out->data != nullptr)
    (void)write_all(out->output.file, out->data, out->filled);
  discard_output(out->output);
}

// Drops every carriage return from the bytes; returns how many remain.
static size_t drop_carriage_returns(char* text, size_t size) {
  char* end = text + size;
  char* cr = static_cast<char*>(memchr(text, '\r', size));
  if (cr == nullptr) return size;
  char* to = cr;
  const char* from = cr + 1;
  while (from < end) {
    const char* next =
        static_cast<const char*>(memchr(from, '\r', static_cast<size_t>(end - from)));
    if (next == nullptr) next = end;
    size_t run = static_cast<size_t>(next - from);
    memmove(to, from, run);
    to += run;
    from = next + 1;
  }
  return static_cast<size_t>(to - text);
}

// Whether the bytes hold anything but carriage returns, line feeds and Ctrl-Z: what a DOS
// file may carry after its end-of-file mark.
static bool holds_text(const char* from, const char* to) {
  for (; from < to; ++from)
    if (*from != '\r' && *from != '\n' && *from != ctrl_z) return true;
  return false;
}

// Drops the carriage returns from the bytes read from `from` on and ends the input at the
// first Ctrl-Z among them.
static void clean_rest(TextStream& in, size_t from) {
  char* fresh = in.data + from;
  size_t size = in.filled - from;
  const char* z = static_cast<const char*>(memchr(fresh, ctrl_z, size));
  if (z != nullptr) {
    in.ctrl_z_met = in.input_ended = true;
    in.text_after_ctrl_z = holds_text(z + 1, fresh + size);
    size = static_cast<size_t>(z - fresh);
  }
  in.filled = in.cleaned = from + drop_carriage_returns(fresh, size);
  // With nothing before it, or a line feed, the Ctrl-Z starts a line of its own.
  if (z != nullptr) in.ctrl_z_in_line = in.filled > 0 && in.data[in.filled - 1] != '\n';
  memset(in.data + in.filled, 0, input_slack);
}

bool text_after_ctrl_z(TextStream& in) {
  if (!in.ctrl_z_met) return false;
  // Every line has been handed out, so the whole buffer is free for the rest of the file.
  while (!in.text_after_ctrl_z) {
    ptrdiff_t n = read_some(in.input, in.data, in.capacity);
    if (n < 0) die(status_failure, "couldn't read ", in.path, ".");
    if (n == 0) break;
    in.text_after_ctrl_z = holds_text(in.data, in.data + n);
  }
  return in.text_after_ctrl_z;
}

bool output_is_input(const TextStream& in, const TextStream& out) {
  return names_input(in, out.path);
}

bool names_input(const TextStream& in, const char* path) {
  // A name that cannot be looked at may be the input's: taken for it, nothing is lost.
  return strcmp(in.path, path) == 0 || check_stamp(path, in.stamp) != StampCheck::changed;
}

// Makes the bytes read up to `to` free of carriage returns and Ctrl-Z. Bytes are changed only
// when one is there, and then every byte read is cleaned up at once; returns false when the
// bytes changed.
static bool clean_up_to(TextStream& in, size_t to) {
  size_t from = in.cleaned > in.start ? in.cleaned : in.start;
  if (from >= to) return true;
  size_t size = to - from;
  if (memchr(in.data + from, '\r', size) == nullptr &&
      memchr(in.data + from, ctrl_z, size) == nullptr) {
    in.cleaned = to;
    return true;
  }
  clean_rest(in, from);
  in.scan = in.start;
  return false;
}

// Reads the next block behind the unfinished line, growing the buffer for a long line. The
// bytes read are cleaned up as they are needed: the pass looks at them as they come.
void read_more(TextStream& in) {
  if (in.start > 0) {
    memmove(in.data, in.data + in.start, in.filled - in.start);
    in.filled -= in.start;
    in.scan -= in.start;
    in.cleaned = in.cleaned > in.start ? in.cleaned - in.start : 0;
    in.start = 0;
  }
  if (in.capacity - in.filled < in.capacity / 2) {
    if (in.capacity > SIZE_MAX / 2) die_out_of_memory();
    in.capacity *= 2;
    char* buffer = static_cast<char*>(
        realloc_or_die(buffer_start(in), input_guard + in.capacity + input_slack));
    in.data = buffer + input_guard;
  }
  ptrdiff_t n = read_some(in.input, in.data + in.filled, in.capacity - in.filled);
  if (n < 0) die(status_failure, "couldn't read ", in.path, ".");
  if (n == 0) in.input_ended = true;
  in.filled += static_cast<size_t>(n);
  memset(in.data + in.filled, 0, input_slack);
}

bool read_line(TextStream& in, Line& line) {
  for (;;) {
    if (in.scan < in.filled) {
      char* from = in.data + in.scan;
      char* lf = static_cast<char*>(memchr(from, '\n', in.filled - in.scan));
      if (!clean_up_to(in, lf != nullptr ? static_cast<size_t>(lf + 1 - in.data) : in.filled))
        continue;
      if (lf != nullptr) {
        line.text = in.data + in.start;
        line.size = static_cast<size_t>(lf + 1 - line.text);
        in.start = in.scan = static_cast<size_t>(lf + 1 - in.data);
        return true;
      }
      in.scan = in.filled;
    }
    if (in.input_ended) {
      if (in.start == in.filled) return false;
      line.text = in.data + in.start;
      line.size = in.filled - in.start;
      in.start = in.scan = in.filled;
      return true;
    }
    read_more(in);
  }
}

void write_through(TextStream& out, const char* data, size_t size) {
  flush_output(out);
  if (size >= out.capacity) {
    send(out, data, size);
    return;
  }
  memcpy(out.data, data, size);
  out.filled = size;
}

char* output_room(TextStream& out, size_t size) {
  if (size > out.capacity - out.filled) {
    flush_output(out);
    if (size > out.capacity) {
      out.capacity = size;
      out.data = static_cast<char*>(realloc_or_die(out.data, out.capacity));
    }
  }
  return out.data + out.filled;
}
