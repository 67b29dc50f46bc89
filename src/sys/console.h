#pragma once

#include <cstddef>

#include "sys/files.h"

// Text to a Windows console. A console reads the bytes a program writes in its own code page
// (437 or 850 in much of the world), not as UTF-8, so a name with a letter outside ASCII would
// come out garbled; text for a console goes as UTF-16 through the console's own call instead.
// A pipe or a file still gets the UTF-8 bytes.

// Whether `file` is standard output or standard error shown in a console; asked of the system
// once for each.
bool is_console(FileHandle file);

// Writes UTF-8 text to the console `file` as UTF-16; false when writing fails. A character cut
// between two writes is completed by the next; bytes that are not UTF-8 show as U+FFFD, as the
// system shows a name it cannot read.
bool write_console(FileHandle file, const char* data, size_t size);
