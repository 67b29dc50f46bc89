#pragma once

#include <cstdint>

#include "sys/files.h"

// What tells that a file changed: which file it is, its size and its times.
struct FileStamp {
  bool watched = false;  // a regular file; others (pipes, devices) are not watched
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;   // nanoseconds; the time of the last change of the file's metadata
};

// Takes the stamp of an open file; false when it cannot be looked at.
bool stamp_file(FileHandle file, FileStamp& stamp);

enum class StampCheck { same, changed, unreadable };

// Compares the file that `path` leads to now with the stamp: another file under the name, or
// the same file with another size or time, is `changed`.
StampCheck check_stamp(const char* path, const FileStamp& stamp);
