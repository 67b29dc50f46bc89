// Files on Linux, macOS and the BSDs. On Linux the new output file is made without a name, so
// that not even a killed run leaves it behind; elsewhere, and in a build with MIVO_PORTABLE, it
// is a hidden file named after the output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "sys/files.h"
#include "sys/output_file.h"
#include "sys/process.h"

#if defined(__linux__) && defined(O_TMPFILE) && !defined(MIVO_PORTABLE)
#define MIVO_UNNAMED_FILES 1
#endif

static int fd_of(FileHandle file) {
  return static_cast<int>(file);
}

char** process_arguments(int&, char** argv) {
  return argv;
}

FileHandle open_for_reading(const char* path) {
  return open(path, O_RDONLY | O_CLOEXEC);
}

ptrdiff_t read_some(FileHandle file, char* data, size_t size) {
  ssize_t n;
  do n = read(fd_of(file), data, size);
  while (n < 0 && errno == EINTR);
  return n;
}

bool write_all(FileHandle file, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd_of(file), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool close_handle(FileHandle file) {
  return close(fd_of(file)) == 0;
}

FileHandle standard_output() {
  return STDOUT_FILENO;
}

FileHandle standard_error() {
  return STDERR_FILENO;
}

// Follows symbolic links from `path` into `name`, so that the file they lead to is the one
// replaced. False for a link that cannot be read and for a loop of links: writing the link's
// own name would replace the link with a plain file.
static bool resolve_links(const char* path, std::string& name) {
  name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return errno == ENOENT;  // a new file
    if (!S_ISLNK(st.st_mode)) return true;
    char link[4096];
    ssize_t n = readlink(name.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    std::string to(link, static_cast<size_t>(n));
    size_t slash = name.rfind('/');
    name = (to[0] == '/' || slash == std::string::npos) ? to : name.substr(0, slash + 1) + to;
  }
  return false;
}

static std::string folder_of(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Makes a file beside the target with `make`, under the first name "<start><pid>-<n><end>"
// that is not taken, and records that name for clean-up. False when none can be made.
template <typename Make>
static bool claim_name(OutputFile& out, const std::string& start, const char* end, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tail[64];
    snprintf(tail, sizeof tail, "%ld-%d%s", static_cast<long>(getpid()), attempt, end);
    std::string name = start + tail;
    if (make(name)) {
      out.temp_path = std::move(name);  // recorded for clean-up without an allocation
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Makes a hidden file named after the target beside it; -1 when none can be made.
static int make_named_file(OutputFile& out) {
  size_t slash = out.target.rfind('/');
  std::string base = out.target.substr(slash == std::string::npos ? 0 : slash + 1);
  int fd = -1;
  claim_name(out, folder_of(out.target) + "/." + base + ".mivo-", "", [&](const std::string& name) {
    fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    return fd >= 0;
  });
  return fd;
}

// Makes the new file that will replace the target; -1 when none can be made.
static int make_replacement(OutputFile& out) {
#if MIVO_UNNAMED_FILES
  int fd = open(folder_of(out.target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  return make_named_file(out);
}

bool open_output_file(OutputFile& out, const char* path) {
  if (!resolve_links(path, out.target)) return false;
  const char* target = out.target.c_str();
  struct stat st;
  bool exists = stat(target, &st) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced; it is written as it is.
    out.file = open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    return out.file != no_file;
  }
  if (exists && access(target, W_OK) != 0) return false;

  out.replaces = true;
  int fd = make_replacement(out);
  if (fd < 0) return false;
  out.file = fd;
  if (exists) {
    // The replacement takes over the old file's permissions and, where allowed, its owner.
    if (fchmod(fd, st.st_mode & 07777) != 0) return false;
    if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)!fchown(fd, st.st_uid, st.st_gid);
  }
  return true;
}

#if MIVO_UNNAMED_FILES
constexpr uint64_t writeback_step = 8 << 20;  // 8 MiB
#endif

bool write_output(OutputFile& out, const char* data, size_t size) {
  if (!write_all(out.file, data, size)) return false;
  out.written += size;
#if MIVO_UNNAMED_FILES
  // Every few megabytes the kernel is asked to start writing to disk, so that the disk works
  // while the pass goes on and the final flush is short.
  if (out.replaces && out.written - out.synced >= writeback_step) {
    (void)sync_file_range(fd_of(out.file), static_cast<off_t>(out.synced),
                          static_cast<off_t>(out.written - out.synced), SYNC_FILE_RANGE_WRITE);
    out.synced = out.written;
  }
#endif
  return true;
}

// Flushes the file's data to the disk itself, not only to the disk's cache where it can.
static bool flush_to_disk(int fd) {
#if defined(F_FULLFSYNC)
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  while (fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

#if MIVO_UNNAMED_FILES
// Gives the unnamed new file a name beside the target, so that rename can put it in place.
static bool name_replacement(OutputFile& out) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_of(out.file));
  return claim_name(out, folder_of(out.target) + "/.mivo-", ".new", [&](const std::string& name) {
    return linkat(fd_of(out.file), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST &&
            linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0);
  });
}
#endif

bool finish_output_file(OutputFile& out) {
  if (out.file == no_file) return true;
  if (out.replaces) {
    if (!flush_to_disk(fd_of(out.file))) return false;
#if MIVO_UNNAMED_FILES
    if (out.temp_path.empty() && !name_replacement(out)) return false;
#endif
  }
  FileHandle file = out.file;
  out.file = no_file;
  return close_handle(file);
}

bool put_in_place(OutputFile& out) {
  if (!out.replaces) return true;
  std::string folder = folder_of(out.target);
  if (rename(out.temp_path.c_str(), out.target.c_str()) != 0) return false;
  out.temp_path.clear();
  out.replaces = false;
  // Flushing the folder makes the rename itself durable. A failure here is ignored: the old
  // and the new file are both complete on disk, and the new one is already in place.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return true;
}

void discard_output(OutputFile& out) {
  if (out.replaces && !out.temp_path.empty()) unlink(out.temp_path.c_str());
  if (out.file != no_file) close(fd_of(out.file));
  out.file = no_file;
}
