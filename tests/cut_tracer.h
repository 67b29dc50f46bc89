#pragma once

// A tracer for power-cut tests (Linux): runs a program under ptrace, counts the calls by which
// it changes a file system, and at the entry of a chosen one shuts the file system down as a
// power cut would leave it, then kills the program.

#include <cstdint>
#include <string>
#include <vector>

// How the file system is shut down: with its log written out first (what was committed in
// memory survives, unwritten file data does not), or losing everything since its last commit.
enum class Cut : uint32_t { keep_log = 1, lose_log = 2 };

struct TracedRun {
  long calls = 0;      // state-changing calls counted, the one cut at included
  bool ended = false;  // the program ended by itself before the cut
  int status = -1;     // its exit status then
  std::string cut_at;  // the call the cut fell on ("renameat2 book.txt"), empty after the end
};

// Runs `program` with `args` in folder `cwd`, its output discarded, as user `user` (its own
// group, no others) or, with -1, as the caller. With `cut_after` 0 nothing is cut; otherwise,
// at the entry of state-changing call number `cut_after`, or right after the program ends if it
// makes fewer, the file system holding `cwd` is shut down as `cut` says and the program killed.
// Throws when the tracer itself fails.
TracedRun run_with_cut(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, long cut_after, Cut cut, int user = -1);

// Shuts down the file system that holds `path`; false with errno when it cannot be.
bool shut_down(const std::string& path, Cut cut);
