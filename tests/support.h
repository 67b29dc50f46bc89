#pragma once

#include <gtest/gtest.h>

// Helpers shared by the tests: a scratch folder, whole-file reads and writes, running the
// built program, and the line pass over an in-memory ledger.

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/run_settings.h"

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Names of the entries in the folder, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  uint64_t memory_limit = 0;             // address-space limit in bytes, 0 for none
  std::string stdout_path;               // where standard output goes instead of being captured
  int user = -1;                         // user id to run as, -1 for the test's own
  std::vector<unsigned> groups;          // that user's further groups
  std::string program;                   // the program to run instead of the built one
  std::vector<std::string> environment;  // "NAME=value" settings added to the program's own
  unsigned time_limit = 120;             // seconds before the program is killed, 0 for none
};

// The program the end-to-end tests run: the built one, or the one MIVO_PROGRAM names.
const char* tested_program();

// A copy of the file at `path` that every user may read and run. The build folder may lie in
// a folder closed to others, as the superuser's home is; a program, or a library preloaded into
// it, that runs as another user must be found there all the same. Each file is copied once, into
// a folder removed when the tests end.
std::string copy_for_every_user(const std::string& path);

// True when the program under test is a Windows one, run through MIVO_EMULATOR; tests of what
// Windows does not have are skipped then.
bool testing_windows_program();

// Runs the built program in folder `cwd` with the arguments.
RunResult run_program(const std::string& cwd, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Starts the built program in folder `cwd` without waiting for it; its output is discarded.
int start_program(const std::string& cwd, const std::vector<std::string>& args);

// Waits for a program from start_program; returns its exit status, or 128 + signal.
int wait_program(int pid);

// A ledger of about `bytes` bytes whose lines depend on `seed`.
std::string make_ledger(size_t bytes, int seed);

// Whether two texts are the same; told apart by their sizes, a hash of each and the first
// offset where they differ, never by printing them, which for ledgers of megabytes is slow to
// read and to make.
::testing::AssertionResult same_text(const std::string& expected, const std::string& found);

struct PassResult {
  std::string output;
  int64_t balance = 0;
};

// Whole-file reads and writes that work on every system.
std::string read_bytes(const std::string& path);
void write_bytes_to(const std::string& path, const std::string& bytes);

// A new file without a name, open for reading and writing, and all its bytes (POSIX systems).
int unnamed_file();
std::string read_descriptor(int fd);

// A new name for a file in the system's temporary folder.
std::string scratch_name(const std::string& what);

// Runs the line pass over `input` held in memory, as the program would over a file.
PassResult run_pass(const std::string& input, const RunSettings& settings = {});

// Runs the line pass over `input` as an update of the file in place: the output has the
// input's name. Returns the output; a fault ends the process.
std::string run_pass_in_place(const std::string& input);

// Every extended attribute of the file or link itself (the ACL among them), as " name=value"
// pieces in the order the system lists them (POSIX systems).
std::string extended_attributes(const std::string& path);

// The system's form of a POSIX ACL (system.posix_acl_access) that gives `user` read and write,
// as the owner has, and the owning group and others nothing; the mode then shows the mask,
// 0660 (Linux).
std::string acl_for_user(unsigned user);

// Runs a shell command quietly; true when it succeeds (POSIX systems).
bool shell(const std::string& command);

// True when the shell finds the program (POSIX systems).
bool have_program(const std::string& name);

// Ends the set-up of a test that mounts file systems: skipped with the reason, or failed where
// MIVO_REQUIRE_MOUNTS says that every mount must work (the superuser's run in CI).
void cannot_mount(const std::string& why);

// What a shell command prints, without its line end; empty when it fails (POSIX systems).
std::string shell_output(const std::string& command);

// The usage text as it reaches standard output.
extern const char usage_bytes[];
