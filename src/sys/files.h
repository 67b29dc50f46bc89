#pragma once

#include <cstddef>
#include <cstdint>

// The system's files as the ledger code sees them: opened, read, written and closed in blocks,
// with interrupted and short transfers already taken care of.

// An open file: a descriptor, or a handle on Windows.
using FileHandle = intptr_t;
constexpr FileHandle no_file = -1;

// Opens an existing file for reading; no_file when it cannot be opened.
FileHandle open_for_reading(const char* path);

// Opens an existing regular file for reading, without waiting: a pipe, a device or a folder is
// not opened (no_file), so that only looking at what a name holds cannot hold a program up.
FileHandle open_regular_file(const char* path);

// Reads up to `size` bytes into `data`; returns how many, 0 at the end of the file, or -1 when
// reading fails.
ptrdiff_t read_some(FileHandle file, char* data, size_t size);

// Writes all bytes; false when writing fails.
bool write_all(FileHandle file, const char* data, size_t size);

// Closes the file; false when closing reports an error.
bool close_handle(FileHandle file);

// Standard input, read as it is.
FileHandle standard_input();

// Standard output and standard error, written as they are: no byte is added or changed.
FileHandle standard_output();
FileHandle standard_error();
