#pragma once

#include <cstddef>

#include "sys/files.h"

// Exit statuses of a run that does not complete.
constexpr int status_failure = 3;        // bad command line, a file that cannot be used
constexpr int status_out_of_memory = 7;  // memory exhausted

// Sets what a fatal exit does before the process ends, such as abandoning an output so that
// an existing file stays as it was; nullptr for nothing.
void set_exit_cleanup(void (*cleanup)());

// Writes the message, made of up to five pieces, to standard error without a line end, runs
// the exit cleanup, and ends the process.
[[noreturn]] void die(int status, const char* first, const char* second = nullptr,
                      const char* third = nullptr, const char* fourth = nullptr,
                      const char* fifth = nullptr);

// Ends the process with "ran out of memory." and status 7.
[[noreturn]] void die_out_of_memory();

// Returns a zero-filled block of `size` bytes, or ends the process when none can be had.
void* alloc_or_die(size_t size);

// Resizes a block from alloc_or_die, or ends the process when it cannot.
void* realloc_or_die(void* block, size_t size);

// Writes text to a file with every line feed sent as CR LF; false when a write fails.
bool write_text(FileHandle file, const char* text, size_t size);
