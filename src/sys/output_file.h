#pragma once

#include <cstdint>
#include <string>

#include "sys/files.h"

// An output file. A regular file is never written in place: the output goes to a new file
// beside it, which is flushed to disk and only then takes its place, so that a run that fails
// leaves the old file as it was. A device or a pipe is written directly.
struct OutputFile {
  FileHandle file = no_file;
  bool replaces = false;  // `file` is a new file that takes the place of `target`
  std::string target;     // the file to replace, links followed
  std::string temp_path;  // the new file's name while it has one, for removing it on failure
  uint64_t written = 0;   // bytes written so far
  uint64_t synced = 0;    // bytes whose writing to disk has been started
};

// Opens the output `path` into `out`; false when it cannot be used, which includes a regular
// file in a folder where no new file can be made. A new file made before a failure is recorded
// in `out`, so that discard_output removes it.
bool open_output_file(OutputFile& out, const char* path);

// Writes all bytes to the output; false when writing fails.
bool write_output(OutputFile& out, const char* data, size_t size);

// Flushes a new file to disk, gives it a name beside the target and closes it; closes a direct
// output. False when any step fails. Every step that can fail comes here or before.
bool finish_output_file(OutputFile& out);

// Puts a finished new file in the target's place; false when that fails. Nothing after it
// can fail.
bool put_in_place(OutputFile& out);

// Removes a new file that has not taken its place, and closes what is open.
void discard_output(OutputFile& out);
