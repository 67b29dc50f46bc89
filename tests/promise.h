#pragma once

// What the fault families share: the calls a traced run made, the messages a failed run may
// end with, and the report of the runs that broke the promise.

#include <string>
#include <vector>

// One call of a traced run: a line "N name [detail] [number] [mode=M] [FAULT]" of the trace.
struct Call {
  std::string name;
  std::string detail;  // a path, or empty
  long number = -1;    // a descriptor, size, flags, information class or kind of file
  long mode = -1;      // of a file it makes
  bool faulted = false;
};

// The calls of a trace file; none when it is missing.
std::vector<Call> read_trace(const std::string& path);

// The fixed messages a run with these arguments may end with when a call fails: running out
// of memory, standard output, and each file that cannot be opened, read or written (or, with
// `changed`, that changed during the run).
std::vector<std::string> promised_messages(const std::vector<std::string>& args, bool changed);

// "N of M runs broke the promise:" and the runs, a line each.
std::string broken_report(const std::vector<std::string>& broken, int runs);
