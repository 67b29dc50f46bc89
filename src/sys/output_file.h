#pragma once

#include <cstdint>
#include <string>

#include "sys/file_stamp.h"
#include "sys/files.h"

// An output file. A regular file is never written in place while its new text is made: the
// text goes to a new file beside it, which is flushed to disk and only then takes its place,
// so that a run that fails leaves the old file as it was. A device or a pipe is written
// directly. When a new file cannot be the same file to everyone who uses the old one (a
// second name, an owner, group, attribute or ACL it cannot get), the complete new text is
// copied into the old file instead, which stays the file it was.
struct OutputFile {
  FileHandle file = no_file;
  bool replaces = false;        // `file` is a new file whose text takes the place of `target`'s
  bool copies_over = false;     // the text is copied into the old file rather than renamed over it
  bool kept = false;            // copying failed part way: the new file and its name are kept
  bool to_make = false;         // POSIX: the new file is still to be made (make_output_file)
  std::string target;           // the file to replace, links followed
  std::string temp_path;        // the new file's name while it has one (in the folder on POSIX)
  std::string kept_path;        // a kept file's name as the user finds it, made ready early
  std::string backup_path;      // POSIX: a second name of the old file while it is replaced
  FileHandle folder = no_file;  // POSIX: the target's folder, held for every step on it
  FileHandle old_file = no_file;  // POSIX: the file being replaced, held open
  bool numbered_by_name = false;  // POSIX: inode numbers may differ between names of one file
  uint64_t written = 0;           // bytes written so far
  uint64_t synced = 0;            // bytes whose writing to disk has been started
};

// Opens the output `path` into `out`; false when it cannot be used, which includes a link or a
// file that another user put in a shared folder, and on Windows a regular file in a folder
// where no new file can be made. A new file made before a failure is recorded in `out`, so
// that discard_output removes it.
bool open_output_file(OutputFile& out, const char* path);

// Makes the new file of a regular output that open_output_file has only checked, with the old
// file's owner, group, mode, ACL and attributes; true when it is made already or none is
// needed, false when none can be made (a folder where no new file can be made, a full disk).
bool make_output_file(OutputFile& out);

// Writes all bytes to the output; false when writing fails.
bool write_output(OutputFile& out, const char* data, size_t size);

// Flushes a new file to disk, gives it a name beside the target and, unless its text is still
// to be copied, closes it; closes a direct output. False when any step fails.
bool finish_output_file(OutputFile& out);

// How putting the new text in place ended.
enum class Placement {
  done,
  failed,        // nothing was changed
  changed,       // the watched input changed; nothing was changed
  kept_copy,     // copying into the old file failed part way; out.kept_path holds the whole text
  changed_kept,  // the input changed as the new text took its place, and the changed old file
                 // could not be put back: it is kept under out.kept_path
};

// Puts a finished new file in the target's place, or copies its text into the target. When
// `watched` is given (the input's stamp) and the input changes before the new text is in
// place, the old file stays. After `done`, nothing can fail.
Placement put_in_place(OutputFile& out, const FileStamp* watched);

// Removes a new file that has not taken its place (unless it is kept), and closes what is open.
void discard_output(OutputFile& out);
