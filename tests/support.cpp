/*
 * Runs programs in child processes and hands their status and output to the tests, next to small
 * helpers for throwaway folders, whole-file access, shell commands and file attributes.
 * run_program and start_program both fork through spawn_program, which gives the parent a pid and
 * ends the child by exec or by one of the statuses 120 to 123. wait_program then reduces that
 * pid's end to one number. run_program waits first and reads the output afterwards. Runs as
 * another user share a process-wide cache of copied files, filled before the fork.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mivo-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
  // null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Folders made read-only by a test must be writable again to be removed.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
    if (entry.is_directory(ignored)) chmod(entry.path().c_str(), 0755);
  // The loop visits only what lies below path_, so the folder itself gets its mode here.
  chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  write_file(file(name), bytes);
}

std::string ScratchDir::read(const std::string& name) const {
  return read_file(file(name));
}

bool ScratchDir::exists(const std::string& name) const {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> ScratchDir::list() const {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets a test compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string bytes;
  char block[65536];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  // An existing file is emptied, not replaced: it keeps its mode and its other hard links, which
  // then show the new bytes. 0644 matters only for a new file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  // One write may take fewer bytes than it was offered, so the rest is offered again from `done`.
  // Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string copy_for_every_user(const std::string& path) {
  static ScratchDir shared;
  static std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& [from, to] : copies)
    if (from == path) return to;
  // The number of copies so far names the folder (0, then 1), so two files with the same base name
  // don't collide and each copy keeps its own.
  std::string folder = shared.file(std::to_string(copies.size()));
  std::string copy = folder + "/" + std::filesystem::path(path).filename().string();
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(path, copy);
  // mkdtemp makes a folder only its owner can enter, and the umask may narrow the rest, so every
  // level down to the copy is opened.
  if (chmod(shared.path().c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0 ||
      chmod(copy.c_str(), 0755) != 0)
    throw std::runtime_error("cannot open " + copy + " to every user");
  copies.emplace_back(path, copy);
  return copy;
}

// Starts the program with standard output and error on the given descriptors.
static int spawn_program(const std::string& cwd, const std::vector<std::string>& args,
                         const RunOptions& given, int out, int err) {
  RunOptions options = given;
  if (options.user >= 0) {
    // This happens before the fork, because a copy recorded in the child would be forgotten with
    // it and made again on the next run.
    options.program =
        copy_for_every_user(options.program.empty() ? tested_program() : options.program);
    // The whole value after the equals sign is taken as one file path, which is replaced by the
    // path of its copy.
    const std::string preload = "LD_PRELOAD=";
    for (std::string& setting : options.environment)
      if (setting.compare(0, preload.size(), preload) == 0)
        setting = preload + copy_for_every_user(setting.substr(preload.size()));
  }
  pid_t pid = fork();
  // Everything below runs in the child. It leaves by _exit, since an ordinary exit would run the
  // static destructors inherited from the tests, among them the one that removes the shared
  // copies.
  if (pid != 0) return pid;
  if (chdir(cwd.c_str()) != 0) _exit(120);
  // The folder has already changed, so a relative path is taken from `cwd`. Without O_CREAT the
  // target must exist; otherwise the child ends with 122.
  if (!options.stdout_path.empty()) out = open(options.stdout_path.c_str(), O_WRONLY);
  int null_in = open("/dev/null", O_RDONLY);
  if (out < 0 || null_in < 0) _exit(122);
  dup2(null_in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (options.memory_limit != 0) {
    struct rlimit limit = {options.memory_limit, options.memory_limit};
    setrlimit(RLIMIT_AS, &limit);
  }
  // putenv keeps the pointer instead of copying the text; `options` outlives it up to the exec.
  for (const std::string& setting : options.environment) putenv(const_cast<char*>(setting.c_str()));
  // A pending alarm survives the exec, and ends a program that hangs.
  if (options.time_limit != 0) alarm(options.time_limit);
  if (options.user >= 0) {
    gid_t group = static_cast<gid_t>(options.user);
    std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
    // The order matters: once setuid has given up the superuser's rights, the groups can no longer
    // be changed.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(group) != 0 ||
        setuid(static_cast<uid_t>(options.user)) != 0)
      _exit(123);
  }
  const char* program = options.program.empty() ? tested_program() : options.program.c_str();
  // MIVO_EMULATOR runs a program built for another system, such as Wine for a Windows one.
  const char* emulator = getenv("MIVO_EMULATOR");
  std::vector<char*> argv;
  // `given` is asked, not `options`, whose program is filled in above for another user. With the
  // emulator "wine" and the argument a.txt, argv becomes wine, the program, a.txt.
  if (emulator != nullptr && *emulator != '\0' && given.program.empty()) {
    argv.push_back(const_cast<char*>(emulator));
    argv.push_back(const_cast<char*>(program));
    program = emulator;
  } else {
    argv.push_back(const_cast<char*>(program));
  }
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(program, argv.data());
  // Reached only when the exec fails.
  _exit(121);
}

const char* tested_program() {
  // MIVO_PROGRAM names another build of the program to test, such as one for another system.
  const char* program = getenv("MIVO_PROGRAM");
  return program != nullptr && *program != '\0' ? program : MIVO_BINARY;
}

bool testing_windows_program() {
  std::string program = tested_program();
  // The size test keeps the subtraction from wrapping on short names; a bare ".exe" doesn't count.
  return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

RunResult run_program(const std::string& cwd, const std::vector<std::string>& args,
                      const RunOptions& options) {
  const char* emulator = getenv("MIVO_EMULATOR");
  const bool emulated = emulator != nullptr && *emulator != '\0' && options.program.empty();
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets new files, so output from a repeated run can't mix with the last one's.
    int out = unnamed_file();
    int err = unnamed_file();
    RunResult result;
    result.status = wait_program(spawn_program(cwd, args, options, out, err));
    result.out = read_descriptor(out);
    result.err = read_descriptor(err);
    close(out);
    close(err);
    // Wine, started while its server for the prefix comes up or goes down, now and then ends
    // with status 1 before it runs the program, saying nothing (its messages are off). The
    // program itself never ends so (it ends with 0, 3 or 7), so such a run is made again.
    if (emulated && attempt < 3 && result.status == 1 && result.out.empty() && result.err.empty())
      continue;
    return result;
  }
}

int start_program(const std::string& cwd, const std::vector<std::string>& args) {
  int null_out = open("/dev/null", O_WRONLY);
  // The default options still apply, so a program nobody waits for is ended after 120 seconds.
  int pid = spawn_program(cwd, args, RunOptions(), null_out, null_out);
  close(null_out);
  return pid;
}

int wait_program(int pid) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A program ended by its alarm (SIGALRM, 14) gives 128 + 14 = 142.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string extended_attributes(const std::string& path) {
  std::string names(65536, '\0'), listed;
  ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
  // The names lie end to end, each closed by a null: after "user.a" the next starts at 6 + 1 = 7.
  // A failed listing gives -1, so the loop never runs and the result is empty.
  for (ssize_t at = 0; at < size;) {
    std::string name(names.c_str() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::string value(65536, '\0');
    ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    listed += " " + name + "=" + (n < 0 ? "?" : value.substr(0, static_cast<size_t>(n)));
  }
  return listed;
}

std::string acl_for_user(unsigned user) {
  auto entry = [](uint16_t tag, uint16_t permissions, uint32_t id) {
    char bytes[8];
    memcpy(bytes, &tag, 2);
    memcpy(bytes + 2, &permissions, 2);
    memcpy(bytes + 4, &id, 4);
    return std::string(bytes, 8);
  };
  // Tags: the owner 1, a named user 2, the owning group 4, the mask 0x10, others 0x20.
  const uint32_t version = 2, none = 0xFFFFFFFF;
  // Four bytes of version and five entries of eight make 44 bytes. 6 is read (4) plus write (2);
  // the mask needs it too, since it caps what the named user gets.
  return std::string(reinterpret_cast<const char*>(&version), 4) + entry(0x01, 6, none) +
         entry(0x02, 6, user) + entry(0x04, 0, none) + entry(0x10, 6, none) + entry(0x20, 0, none);
}

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool have_program(const std::string& name) {
  return shell("command -v " + name);
}

void cannot_mount(const std::string& why) {
  // FAIL and GTEST_SKIP return from this function only, so a caller with more steps must return by
  // itself.
  if (getenv("MIVO_REQUIRE_MOUNTS") != nullptr) FAIL() << why;
  GTEST_SKIP() << why;
}

std::string shell_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char block[256];
    while (fgets(block, sizeof block, pipe) != nullptr) text += block;
    // A failing command loses even what it had printed, so callers need to test only for empty
    // text.
    if (pclose(pipe) != 0) text.clear();
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

::testing::AssertionResult same_text(const std::string& expected, const std::string& found) {
  if (expected == found) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < expected.size() && at < found.size() && expected[at] == found[at]) ++at;
  auto around = [at](const std::string& text) {
    // Shows up to 60 bytes, starting 20 before the difference: for byte 100, bytes 80 to 139. When
    // one text is a prefix of the other, `at` is the shorter length, so substr stays in range.
    size_t from = at < 20 ? 0 : at - 20;
    return ::testing::PrintToString(text.substr(from, 60));
  };
  std::hash<std::string> hash;
  return ::testing::AssertionFailure()
         << "expected " << expected.size() << " bytes (hash " << hash(expected) << "), found "
         << found.size() << " bytes (hash " << hash(found) << "); they differ at byte " << at
         << ": expected " << around(expected) << ", found " << around(found);
}
