// Files on Linux, macOS and the BSDs. On Linux the new output file is made without a name, so
// that not even a killed run leaves it behind; elsewhere, and in a build with MIVO_PORTABLE, it
// is a hidden file named after the output. Once the output's links are followed, its folder is
// held open and every later step on it is made relative to it, so that a folder swapped in the
// path during the run cannot move the output elsewhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "sys/carry_over.h"
#include "sys/file_stamp.h"
#include "sys/files.h"
#include "sys/lease.h"
#include "sys/output_file.h"
#include "sys/process.h"

#if (defined(__APPLE__) || defined(__FreeBSD__)) && !defined(MIVO_PORTABLE)
#include <sys/mount.h>
#include <sys/param.h>
#include <cstring>
#endif

#if defined(__linux__) && defined(O_TMPFILE) && !defined(MIVO_PORTABLE)
#define MIVO_UNNAMED_FILES 1
#endif
#if defined(__linux__) && defined(RENAME_EXCHANGE) && !defined(MIVO_PORTABLE)
#define MIVO_EXCHANGE 1
#endif

// Included after the checks above: the kernel's header names RENAME_EXCHANGE also where the C
// library has no renameat2 (musl).
#if defined(__linux__) && !defined(MIVO_PORTABLE)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#define MIVO_LINUX_CALLS 1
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

FileHandle open_regular_file(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return no_file;
  struct stat about {};
  if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    close(fd);
    return no_file;
  }
  return fd;
}

void use_binary_standard_streams() {}

LocalDate local_date() {
  time_t now = time(nullptr);
  struct tm day {};
  localtime_r(&now, &day);
  return {day.tm_year + 1900, day.tm_mon + 1, day.tm_mday};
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

FileHandle standard_input() {
  return STDIN_FILENO;
}

FileHandle standard_output() {
  return STDOUT_FILENO;
}

FileHandle standard_error() {
  return STDERR_FILENO;
}

static int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// macOS names the file times after the structure they are.
#if defined(__APPLE__)
static int64_t modified_time(const struct stat& st) {
  return nanoseconds(st.st_mtimespec);
}
static int64_t changed_time(const struct stat& st) {
  return nanoseconds(st.st_ctimespec);
}
#else
static int64_t modified_time(const struct stat& st) {
  return nanoseconds(st.st_mtim);
}
static int64_t changed_time(const struct stat& st) {
  return nanoseconds(st.st_ctim);
}
#endif

static void take_stamp(const struct stat& st, FileStamp& stamp) {
  stamp.watched = S_ISREG(st.st_mode);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = modified_time(st);
  stamp.changed = changed_time(st);
}

bool stamp_file(FileHandle file, FileStamp& stamp) {
  struct stat st;
  if (fstat(fd_of(file), &st) != 0) return false;
  take_stamp(st, stamp);
  return true;
}

static bool same_file(const struct stat& st, const FileStamp& stamp) {
  return static_cast<uint64_t>(st.st_dev) == stamp.device &&
         static_cast<uint64_t>(st.st_ino) == stamp.inode;
}

// The file's text has changed since the stamp: its size or modification time differ.
static bool text_changed(const struct stat& st, const FileStamp& stamp) {
  return static_cast<uint64_t>(st.st_size) != stamp.size || modified_time(st) != stamp.modified;
}

StampCheck check_stamp(const char* path, const FileStamp& stamp) {
  struct stat st;
  if (stat(path, &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? StampCheck::changed : StampCheck::unreadable;
  if (!same_file(st, stamp) || text_changed(st, stamp) || changed_time(st) != stamp.changed)
    return StampCheck::changed;
  return StampCheck::same;
}

// A folder that other users may write and that has the sticky bit, such as /tmp: each user's
// entries there are their own, and another user's link or file may be a trap.
static bool is_shared_folder(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// In a shared folder only a link or file of the running user or of the folder's owner is
// followed or written, as the kernel's protected_symlinks and protected_regular rule.
static bool may_use(const struct stat& entry, const struct stat& folder) {
  return !is_shared_folder(folder) || entry.st_uid == geteuid() || entry.st_uid == folder.st_uid;
}

static std::string folder_of(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

static std::string base_of(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Follows symbolic links from `path` into `name`, so that the file they lead to is the one
// replaced. False for a link that cannot be read, a target too long to read whole, a loop of
// links, and a link that another user put in a shared folder: writing the link's own name
// would replace the link with a plain file.
static bool resolve_links(const char* path, std::string& name) {
  name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return errno == ENOENT;  // a new file
    if (!S_ISLNK(st.st_mode)) return true;
    struct stat folder;
    if (stat(folder_of(name).c_str(), &folder) != 0 || !may_use(st, folder)) return false;
    char link[4096];
    ssize_t n = readlink(name.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    std::string to(link, static_cast<size_t>(n));
    size_t slash = name.rfind('/');
    name = (to[0] == '/' || slash == std::string::npos) ? to : name.substr(0, slash + 1) + to;
  }
  return false;
}

static int open_folder(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
  // A folder that may be searched and written but not listed still holds the output.
  if (fd < 0 && errno == EACCES) fd = open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

// Makes a file beside the target with `make`, under the first name ".<name>.mivo-<pid>-<n>"
// that is not taken, and records it in `into` for clean-up. False when none can be made.
template <typename Make>
static bool claim_name(const OutputFile& out, std::string& into, Make make) {
  std::string start = "." + base_of(out.target) + ".mivo-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tail[64];
    snprintf(tail, sizeof tail, "%ld-%d", static_cast<long>(getpid()), attempt);
    std::string name = start + tail;
    if (make(name)) {
      into = std::move(name);  // recorded for clean-up without an allocation
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Makes the new file that will replace the target, with `mode`; -1 when none can be made.
static int make_replacement(OutputFile& out, mode_t mode) {
  int folder = fd_of(out.folder);
#if MIVO_UNNAMED_FILES
  int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  int fd_named = -1;
  claim_name(out, out.temp_path, [&](const std::string& name) {
    fd_named = openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    return fd_named >= 0;
  });
  return fd_named;
}

// Opens the file to be replaced, to hold it: for reading, which on an overlay does not copy a
// file of a lower layer up only to replace it; a file that may be written but not read, for
// writing.
static int open_old_file(int folder, const std::string& base) {
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int fd = openat(folder, base.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = openat(folder, base.c_str(), O_WRONLY | flags);
  return fd;
}

// Whether the held file may be replaced: written by this user (a read-only file system, or an
// immutable file, may not be), and not only appended to.
static bool may_replace(int folder, const std::string& base, int fd, const struct stat& st) {
  if (faccessat(folder, base.c_str(), W_OK, AT_EACCESS) != 0) return false;
#if MIVO_LINUX_CALLS
  (void)st;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
  // A file system without such flags has no append-only files.
  return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS;
#elif defined(UF_APPEND) && defined(SF_APPEND)
  (void)fd;
  return (st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) == 0;
#else
  (void)fd, (void)st;
  return true;
#endif
}

// Whether the file system's inode numbers tell which names lead to one file. A file system in
// user space may number inodes by name, as sshfs does: each name of a file shows a number of its
// own, so the old file's second name cannot be told from a file saved over its name by the
// number, only by what else it shows (size and modification time).
static bool names_show_files(int folder) {
#if MIVO_LINUX_CALLS
  struct statfs fs;
  return fstatfs(folder, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC;
#elif (defined(__APPLE__) || defined(__FreeBSD__)) && !defined(MIVO_PORTABLE)
  // macFUSE and FreeBSD's fusefs name themselves so.
  struct statfs fs;
  return fstatfs(folder, &fs) != 0 || strstr(fs.f_fstypename, "fuse") == nullptr;
#else
  (void)folder;
  return true;
#endif
}

bool open_output_file(OutputFile& out, const char* path) {
  if (!resolve_links(path, out.target)) return false;
  const std::string base = base_of(out.target);
  if (base.empty()) return false;
  out.folder = open_folder(folder_of(out.target));
  if (out.folder == no_file) return false;
  int folder = fd_of(out.folder);
  struct stat folder_st, st;
  if (fstat(folder, &folder_st) != 0) return false;
  bool exists = fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return false;
  // A link here now was put in place of what was followed; a folder cannot be written.
  if (exists && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced; it is written as it is.
    out.file = openat(folder, base.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    return out.file != no_file;
  }
  if (exists) {
    if (!may_use(st, folder_st)) return false;
    out.old_file = open_old_file(folder, base);
    if (out.old_file == no_file) return false;
    struct stat held;
    if (fstat(fd_of(out.old_file), &held) != 0 || held.st_dev != st.st_dev ||
        held.st_ino != st.st_ino || !may_replace(folder, base, fd_of(out.old_file), held))
      return false;
    st = held;
  }

  out.replaces = true;
  out.to_make = true;
  out.numbered_by_name = exists && !names_show_files(folder);
  return true;
}

bool make_output_file(OutputFile& out) {
  if (!out.to_make) return true;
  out.to_make = false;
  const bool exists = out.old_file != no_file;
  struct stat st;
  if (exists && fstat(fd_of(out.old_file), &st) != 0) return false;
  // A new file beside an existing one is its owner's alone until it has the old one's owner,
  // group, ACL and mode: nobody may read the ledger as it is written who could not read it.
  int fd = make_replacement(out, exists ? 0600 : 0666);
  if (fd < 0) return false;
  out.file = fd;
  if (exists && (st.st_nlink > 1 || !carry_over(fd_of(out.old_file), fd, st)))
    out.copies_over = true;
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
// Gives the unnamed new file a name beside the target, so that it can be renamed or kept.
static bool name_replacement(OutputFile& out) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_of(out.file));
  int folder = fd_of(out.folder);
  return claim_name(out, out.temp_path, [&](const std::string& name) {
    // Linking a descriptor needs a privilege on kernels before 6.10; its /proc name does not.
    return linkat(fd_of(out.file), "", folder, name.c_str(), AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST &&
            linkat(AT_FDCWD, proc_path, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0);
  });
}
#endif

static bool close_file_of(FileHandle& file) {
  FileHandle open_file = file;
  file = no_file;
  return open_file == no_file || close_handle(open_file);
}

bool finish_output_file(OutputFile& out) {
  if (out.file == no_file) return true;
  if (out.replaces) {
    if (!flush_to_disk(fd_of(out.file))) return false;
#if MIVO_UNNAMED_FILES
    if (out.temp_path.empty() && !name_replacement(out)) return false;
#endif
    if (out.copies_over) return true;  // read again when its text is copied
  }
  return close_file_of(out.file);
}

// Makes the new file's name durable before anything relies on it: the folder is flushed or,
// where it is held only by its path (a folder that may not be listed), the file itself, which
// on journalling file systems commits the link that named it.
static bool flush_name(OutputFile& out) {
  if (flush_to_disk(fd_of(out.folder))) return true;
  if (errno != EBADF && errno != EINVAL) return false;
  return flush_to_disk(fd_of(out.file));
}

// Flushing the folder makes a rename or removal durable. A folder held only by its path cannot
// be flushed; then the file that `base` names now is, which on journalling file systems commits
// the rename that changed it. A failure is not reported: both the old and the new text are
// complete on disk, and the new one is already in place.
static void flush_folder(OutputFile& out, const std::string& base) {
  int folder = fd_of(out.folder);
  if (!flush_to_disk(folder) && (errno == EBADF || errno == EINVAL)) {
    // Not blocking, should a pipe have been put in its place since.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int named = openat(folder, base.c_str(), O_RDONLY | flags);
    if (named < 0 && errno == EACCES) named = openat(folder, base.c_str(), O_WRONLY | flags);
    if (named >= 0) {
      (void)flush_to_disk(named);
      close(named);
    }
  }
  (void)close_file_of(out.folder);
}

// A name in the target's folder as the user finds it.
static std::string shown_name(const OutputFile& out, const std::string& name) {
  std::string folder = folder_of(out.target);
  return folder == "." ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

// Whether the old file is the watched input (`watching`) and its text changed since the stamp;
// unreadable when it cannot be looked at.
static StampCheck old_file_check(const OutputFile& out, const FileStamp* watched,
                                 bool* watching = nullptr) {
  struct stat st;
  if (fstat(fd_of(out.old_file), &st) != 0) return StampCheck::unreadable;
  bool is_input = watched != nullptr && watched->watched && same_file(st, *watched);
  if (watching != nullptr) *watching = is_input;
  return is_input && text_changed(st, *watched) ? StampCheck::changed : StampCheck::same;
}

// Whether `name` in the output's folder still leads to the input as it was read: to the same
// file or, where inode numbers follow names, to a file of the same size and time; and whether
// the held old file is unchanged.
static StampCheck name_check(const OutputFile& out, const char* name, const FileStamp& watched) {
  struct stat st;
  if (fstatat(fd_of(out.folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return StampCheck::unreadable;
  if (!same_file(st, watched) && (!out.numbered_by_name || text_changed(st, watched)))
    return StampCheck::changed;
  return old_file_check(out, &watched);
}

// Gives the old file, which is the input, a second name until the new one is in place.
// False when none can be made where a file system has second names.
static bool keep_second_name(OutputFile& out, const std::string& base) {
  int folder = fd_of(out.folder);
  if (claim_name(out, out.backup_path, [&](const std::string& name) {
        return linkat(folder, base.c_str(), folder, name.c_str(), 0) == 0;
      }))
    return true;
  // A file system without second names cannot keep one; the check before is the last.
  return errno == EPERM || errno == ENOTSUP || errno == EMLINK;
}

static Placement placed(OutputFile& out, const std::string& base) {
  out.temp_path.clear();
  out.replaces = false;
  (void)close_file_of(out.old_file);
  flush_folder(out, base);
  return Placement::done;
}

#if MIVO_EXCHANGE
// Exchanges the new file and what the target's name leads to in one step, then looks at what
// it got: when that is not the input as it was read (another program saved over it or changed
// it), the exchange is undone. Nothing another program does to the name or the file can fall
// between the check and the exchange. False when the file system cannot exchange names.
static bool exchange_into_place(OutputFile& out, const FileStamp& watched, Placement& result) {
  int folder = fd_of(out.folder);
  const std::string base = base_of(out.target);
  const char* temp = out.temp_path.c_str();
  out.kept_path = shown_name(out, out.temp_path);
  if (renameat2(folder, temp, folder, base.c_str(), RENAME_EXCHANGE) != 0) {
    result = Placement::failed;
    return errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP;
  }
  StampCheck check = name_check(out, temp, watched);
  if (check != StampCheck::same) {
    if (renameat2(folder, temp, folder, base.c_str(), RENAME_EXCHANGE) == 0) {
      result = check == StampCheck::changed ? Placement::changed : Placement::failed;
    } else {
      // What the name led to cannot be put back; it is kept under the new file's name.
      out.kept = true;
      result = Placement::changed_kept;
    }
    return true;
  }
  // The old text goes; only a lasting failure leaves it under the new file's former name.
  if (unlinkat(folder, temp, 0) != 0) (void)unlinkat(folder, temp, 0);
  result = placed(out, base);
  return true;
}
#endif

// Renames the new file over the target. When the target is the watched input, its old text
// keeps a second name until the rename is done, so that a change made to it up to that moment
// is found and the changed file put back.
static Placement rename_into_place(OutputFile& out, const FileStamp* watched) {
  int folder = fd_of(out.folder);
  const std::string base = base_of(out.target);
  if (out.old_file != no_file) {
    bool watching = false;
    StampCheck check = old_file_check(out, watched, &watching);
    if (check != StampCheck::same)
      return check == StampCheck::changed ? Placement::changed : Placement::failed;
#if MIVO_EXCHANGE
    Placement result;
    if (watching && exchange_into_place(out, *watched, result)) return result;
#endif
    // Room for the second name's full name, so that nothing (not even an allocation) stands
    // between making that name and the rename: a file saved over the ledger in between would
    // be lost.
    out.kept_path.reserve(out.target.size() + 64);
    if (watching && !keep_second_name(out, base)) return Placement::failed;
    if (!out.backup_path.empty())
      out.kept_path.assign(out.target, 0, out.target.size() - base.size()).append(out.backup_path);
    if (watching && out.backup_path.empty()) {
      // Without a second name (FAT, exFAT) nothing can be looked at after the rename: the last
      // look at the name and the file is made right before it.
      StampCheck check = name_check(out, base.c_str(), *watched);
      if (check != StampCheck::same)
        return check == StampCheck::changed ? Placement::changed : Placement::failed;
    }
  }
  if (renameat(folder, out.temp_path.c_str(), folder, base.c_str()) != 0) return Placement::failed;
  out.temp_path.clear();
  out.replaces = false;
  if (!out.backup_path.empty()) {
    const char* backup = out.backup_path.c_str();
    // The second name leads to what the name led to when it was made: the old file, or a
    // file another program saved over it.
    StampCheck check = name_check(out, backup, *watched);
    if (check != StampCheck::same) {
      if (renameat(folder, backup, folder, base.c_str()) == 0) {
        flush_folder(out, base);
        return check == StampCheck::changed ? Placement::changed : Placement::failed;
      }
      // The changed old file cannot be put back; it stays under its second name.
      flush_folder(out, base);
      return Placement::changed_kept;
    }
    // The second name goes; only a lasting failure leaves the old text under it.
    if (unlinkat(folder, backup, 0) != 0) (void)unlinkat(folder, backup, 0);
  }
  return placed(out, base);
}

// Reads and writes every byte of `size` from the start of one file into another.
static bool copy_text(int from, int to, uint64_t size, std::vector<char>& block) {
  for (uint64_t at = 0; at < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    ssize_t n = pread(from, block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t put = pwrite(to, block.data() + done, static_cast<size_t>(n - done),
                           static_cast<off_t>(at) + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Where room cannot be reserved: whether the file system says it has room for `growth` more
// bytes (and a block to spare). What it cannot say is not held against the run.
static bool room_left(int fd, uint64_t growth) {
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0) return true;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= growth + fs.f_frsize;
}

// Reserves room for `size` bytes in the old file, so that running out of space fails before
// its text is touched. On a file system that cannot reserve room (many in user space), the room
// it says it has is looked at instead.
static bool reserve_room(int fd, const struct stat& st, uint64_t size) {
  if (size <= static_cast<uint64_t>(st.st_size)) return true;
  const uint64_t growth = size - static_cast<uint64_t>(st.st_size);
#if defined(__linux__) && !defined(MIVO_PORTABLE)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
  return (errno == EOPNOTSUPP || errno == ENOSYS) && room_left(fd, growth);
#elif defined(__APPLE__)
  // Blocks past the file's end, which do not change its size: in one piece where the disk has
  // one, else anywhere.
  fstore_t store = {F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0,
                    static_cast<off_t>(size) - st.st_size, 0};
  if (fcntl(fd, F_PREALLOCATE, &store) == 0) return true;
  store.fst_flags = F_ALLOCATEALL;
  if (fcntl(fd, F_PREALLOCATE, &store) == 0) return true;
  return (errno == ENOTSUP || errno == EINVAL) && room_left(fd, growth);
#else
  int error = posix_fallocate(fd, st.st_size, static_cast<off_t>(growth));
  if (error == 0) return true;
  // Room that was reserved before a failure goes again, so that the file is as it was.
  if (ftruncate(fd, st.st_size) != 0) return false;
  return (error == EINVAL || error == EOPNOTSUPP) && room_left(fd, growth);
#endif
}

// Copies the flushed new text into the old file, which keeps every name and everything else it
// has, then removes the new file. Where the system gives a lease, another program that opens
// the file from the last look at it to the flush waits until the new text is on disk.
static Placement copy_into_place(OutputFile& out, const FileStamp* watched) {
  int folder = fd_of(out.folder);
  const std::string base = base_of(out.target);
  StampCheck check = old_file_check(out, watched);
  if (check != StampCheck::same)
    return check == StampCheck::changed ? Placement::changed : Placement::failed;
  struct stat held;
  if (fstat(fd_of(out.old_file), &held) != 0) return Placement::failed;
  // The kept copy is what a power cut during the copy leaves of the new text: its name must be
  // on the disk before the first byte of the old text is overwritten.
  if (!flush_name(out)) return Placement::failed;
  out.kept_path = shown_name(out, out.temp_path);
  std::vector<char> block(1 << 20);
  // The old file was held for reading; it is written through a descriptor of its own, and a
  // lease needs that to be the file's only one.
  FileHandle writer = openat(folder, base.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (writer == no_file) return Placement::failed;
  (void)close_file_of(out.old_file);
  out.old_file = writer;
  int old = fd_of(writer);
  const bool leased = take_lease(old);
  // The last look, under the lease: the file held is the one the name leads to, and its text
  // is the one that was read.
  struct stat st, named;
  check = old_file_check(out, watched);
  if (check != StampCheck::same)
    return check == StampCheck::changed ? Placement::changed : Placement::failed;
  if (fstat(old, &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino ||
      fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != st.st_dev || named.st_ino != st.st_ino)
    return Placement::failed;
  if (!reserve_room(old, st, out.written)) return Placement::failed;

  // From here a failure leaves the old file changed; the new file keeps the whole new text.
  out.kept = true;
  if (!copy_text(fd_of(out.file), old, out.written, block) ||
      ftruncate(old, static_cast<off_t>(out.written)) != 0 || !flush_to_disk(old) ||
      (leased && !let_go_lease(old)) || !close_file_of(out.old_file) ||
      unlinkat(folder, out.temp_path.c_str(), 0) != 0)
    return Placement::kept_copy;
  out.kept = false;
  out.temp_path.clear();
  out.replaces = false;
  (void)close_file_of(out.file);
  flush_folder(out, base);
  return Placement::done;
}

Placement put_in_place(OutputFile& out, const FileStamp* watched) {
  if (!out.replaces) return Placement::done;
  return out.copies_over ? copy_into_place(out, watched) : rename_into_place(out, watched);
}

void discard_output(OutputFile& out) {
  if (out.replaces && !out.kept && !out.temp_path.empty())
    unlinkat(fd_of(out.folder), out.temp_path.c_str(), 0);
  if (out.replaces && !out.backup_path.empty())
    unlinkat(fd_of(out.folder), out.backup_path.c_str(), 0);
  for (FileHandle* file : {&out.file, &out.old_file, &out.folder})
    if (*file != no_file) close(fd_of(*file));
  out.file = out.old_file = out.folder = no_file;
}
