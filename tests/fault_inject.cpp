// A library loaded into the program with LD_PRELOAD that stands between it and the C library.
// It counts the calls the program makes from the start of main, writes each to a trace, and
// makes one chosen call fail. Settings come from the environment:
//   MIVO_FAULT_TRACE      file that receives one line per call: "N name detail", the mode
//                         ("mode=N") of a file it makes, and "FAULT" after the call that was
//                         made to fail
//   MIVO_FAULT_AT         number of the call to fail, counted from 1
//   MIVO_FAULT_KIND       an errno name (EIO, ENOSPC, EACCES, EPERM, ENOMEM, EINTR, EEXIST,
//                         EAGAIN, EINVAL, ...),
//                         or "short" for a read or write that moves half the bytes, or
//                         "long" for a link target longer than the buffer that reads it
//   MIVO_FAULT_NO_TMPFILE set: the file system makes no unnamed temporary files
//   MIVO_FAULT_NO_NEW_FILES set: no file can be made in any folder
//   MIVO_FAULT_NO_EMPTY_PATH_LINK set: the kernel refuses to link a descriptor (linkat with
//                         AT_EMPTY_PATH fails with ENOENT, as before Linux 6.10 without
//                         CAP_DAC_READ_SEARCH)
//   MIVO_FAULT_NO_EXCHANGE set: the file system cannot exchange two names (renameat2 with
//                         RENAME_EXCHANGE fails with EINVAL, as on FUSE, NFS and SMB mounts)
//   MIVO_FAULT_NO_XATTR   set: the file system has no extended attributes (every call on them
//                         fails with ENOTSUP)
//   MIVO_FAULT_ACTION     instead of failing call MIVO_FAULT_AT, another program acts just
//                         before it is made: "append" adds a line to the file
//                         MIVO_FAULT_ACTION_PATH names, "replace" saves a new file over it
// Calls made before main (the loader, the C++ runtime's start-up) are neither counted nor failed.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

struct Real {
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  int (*close)(int);
  int (*stat)(const char*, struct stat*);
  int (*lstat)(const char*, struct stat*);
  int (*fstat)(int, struct stat*);
  ssize_t (*readlink)(const char*, char*, size_t);
  int (*access)(const char*, int);
  int (*linkat)(int, const char*, int, const char*, int);
  int (*rename)(const char*, const char*);
  int (*fsync)(int);
  int (*fchmod)(int, mode_t);
  int (*fchown)(int, uid_t, gid_t);
  int (*unlink)(const char*);
  int (*sync_file_range)(int, off64_t, off64_t, unsigned);
  int (*openat)(int, const char*, int, ...);
  int (*fstatat)(int, const char*, struct stat*, int);
  int (*renameat)(int, const char*, int, const char*);
  int (*renameat2)(int, const char*, int, const char*, unsigned);
  int (*unlinkat)(int, const char*, int);
  int (*fallocate)(int, int, off_t, off_t);
  int (*posix_fallocate)(int, off_t, off_t);
  int (*ftruncate)(int, off_t);
  ssize_t (*pread)(int, void*, size_t, off_t);
  ssize_t (*pwrite)(int, const void*, size_t, off_t);
  ssize_t (*flistxattr)(int, char*, size_t);
  ssize_t (*fgetxattr)(int, const char*, void*, size_t);
  int (*fsetxattr)(int, const char*, const void*, size_t, int);
  int (*faccessat)(int, const char*, int, int);
  int (*ioctl)(int, unsigned long, void*);
  int (*fstatfs)(int, struct statfs*);
  int (*fstatvfs)(int, struct statvfs*);
  int (*fcntl)(int, int, ...);
  sighandler_t (*signal)(int, sighandler_t);
} real;

bool armed = false;       // main has started
uint64_t calls = 0;       // calls counted so far
uint64_t fault_at = 0;    // the call to fail, 0 for none
int fault_errno = 0;      // the error it fails with, 0 for a short transfer
bool fault_long = false;  // readlink finds a target longer than its buffer
bool no_tmpfile = false;
bool no_new_files = false;
bool no_empty_path_link = false;
bool no_exchange = false;
bool no_xattr = false;
const char* action = nullptr;
const char* action_path = nullptr;
int trace_fd = -1;

template <typename F>
void resolve(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int errno_named(const char* name) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EPERM", EPERM},
               {"ENOMEM", ENOMEM}, {"EINTR", EINTR},   {"EEXIST", EEXIST}, {"ENOTSUP", ENOTSUP},
               {"ENOENT", ENOENT}, {"EROFS", EROFS},   {"ENOTTY", ENOTTY}, {"EAGAIN", EAGAIN},
               {"EINVAL", EINVAL}};
  for (const auto& n : names)
    if (strcmp(n.name, name) == 0) return n.value;
  return 0;
}

__attribute__((constructor)) void set_up() {
  resolve(real.read, "read");
  resolve(real.write, "write");
  resolve(real.close, "close");
  resolve(real.stat, "stat");
  resolve(real.lstat, "lstat");
  resolve(real.fstat, "fstat");
  resolve(real.readlink, "readlink");
  resolve(real.access, "access");
  resolve(real.linkat, "linkat");
  resolve(real.rename, "rename");
  resolve(real.fsync, "fsync");
  resolve(real.fchmod, "fchmod");
  resolve(real.fchown, "fchown");
  resolve(real.unlink, "unlink");
  resolve(real.sync_file_range, "sync_file_range");
  resolve(real.openat, "openat");
  resolve(real.fstatat, "fstatat");
  resolve(real.renameat, "renameat");
  resolve(real.renameat2, "renameat2");
  resolve(real.unlinkat, "unlinkat");
  resolve(real.fallocate, "fallocate");
  resolve(real.posix_fallocate, "posix_fallocate");
  resolve(real.ftruncate, "ftruncate");
  resolve(real.pread, "pread");
  resolve(real.pwrite, "pwrite");
  resolve(real.flistxattr, "flistxattr");
  resolve(real.fgetxattr, "fgetxattr");
  resolve(real.fsetxattr, "fsetxattr");
  resolve(real.faccessat, "faccessat");
  resolve(real.ioctl, "ioctl");
  resolve(real.fstatfs, "fstatfs");
  resolve(real.fstatvfs, "fstatvfs");
  resolve(real.fcntl, "fcntl");
  resolve(real.signal, "signal");
  if (const char* at = getenv("MIVO_FAULT_AT")) fault_at = strtoull(at, nullptr, 10);
  if (const char* kind = getenv("MIVO_FAULT_KIND")) {
    fault_errno = errno_named(kind);
    fault_long = strcmp(kind, "long") == 0;
  }
  no_tmpfile = getenv("MIVO_FAULT_NO_TMPFILE") != nullptr;
  no_new_files = getenv("MIVO_FAULT_NO_NEW_FILES") != nullptr;
  no_empty_path_link = getenv("MIVO_FAULT_NO_EMPTY_PATH_LINK") != nullptr;
  no_exchange = getenv("MIVO_FAULT_NO_EXCHANGE") != nullptr;
  no_xattr = getenv("MIVO_FAULT_NO_XATTR") != nullptr;
  action = getenv("MIVO_FAULT_ACTION");
  action_path = getenv("MIVO_FAULT_ACTION_PATH");
  if (const char* path = getenv("MIVO_FAULT_TRACE")) {
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // Far from the descriptors the program opens, so that its own numbering is unchanged.
    trace_fd = fd >= 0 ? static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900)) : -1;
    if (fd >= 0) syscall(SYS_close, fd);
  }
}

// A line of the trace, built without the C library so that tracing makes no counted call.
struct TraceLine {
  char text[512];
  size_t size = 0;
  void add(const char* s) {
    while (*s != '\0' && size < sizeof text - 2) text[size++] = *s++;
  }
  void add(uint64_t n) {
    char digits[24];
    int i = 0;
    do digits[i++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    while (i > 0 && size < sizeof text - 2) text[size++] = digits[--i];
  }
  void add_int(long n) {
    if (n < 0) {
      add("-");
      n = -n;
    }
    add(static_cast<uint64_t>(n));
  }
};

// Writes the whole text to a descriptor, without the C library.
void put(int fd, const char* text) {
  syscall(SYS_write, fd, text, strlen(text));
}

pid_t other_program = 0;  // the process that appended, once one has

// Another program appends a line: a process of its own, which waits as another program would
// where mivo holds a lease. It is given a moment to finish before mivo goes on, and is waited
// for when mivo ends.
void append_from_another_process() {
  other_program = static_cast<pid_t>(syscall(SYS_fork));
  if (other_program == 0) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, action_path, O_WRONLY | O_APPEND));
    put(fd, "appended meanwhile +1.00\n");
    syscall(SYS_exit_group, 0);
  }
  for (int waited = 0; waited < 200; ++waited) {
    if (syscall(SYS_wait4, other_program, nullptr, WNOHANG, nullptr) == other_program) {
      other_program = 0;
      return;
    }
    const struct timespec millisecond = {0, 1000000};
    syscall(SYS_nanosleep, &millisecond, nullptr);
  }
}

__attribute__((destructor)) void wait_for_other_program() {
  if (other_program > 0) syscall(SYS_wait4, other_program, nullptr, 0, nullptr);
}

// What another program does to the ledger while mivo runs, made with system calls of its own.
void act() {
  if (action_path == nullptr) return;
  if (strcmp(action, "append") == 0) {
    append_from_another_process();
  } else if (strcmp(action, "replace") == 0) {
    char other[4096];
    snprintf(other, sizeof other, "%s.saved", action_path);
    int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, other, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    put(fd, "saved meanwhile +5.00\n");
    syscall(SYS_close, fd);
    syscall(SYS_renameat, AT_FDCWD, other, AT_FDCWD, action_path);
  }
}

// Counts a call and tells whether it is the one to fail. An action is made instead of a failure.
bool counted(const char* name, const char* path = nullptr, long number = -1, long mode = -1) {
  if (!armed) return false;
  ++calls;
  bool fail = calls == fault_at;
  if (fail && action != nullptr) {
    act();
    fail = false;
  }
  if (trace_fd >= 0) {
    TraceLine line;
    line.add(calls);
    line.add(" ");
    line.add(name);
    if (path != nullptr) {
      line.add(" ");
      line.add(path);
    }
    if (number != -1) {
      line.add(" ");
      line.add_int(number);
    }
    if (mode != -1) {
      line.add(" mode=");
      line.add(static_cast<uint64_t>(mode));
    }
    if (calls == fault_at) line.add(" FAULT");
    line.text[line.size++] = '\n';
    syscall(SYS_write, trace_fd, line.text, line.size);
  }
  return fail;
}

template <typename T>
T fail_with(int error, T value) {
  errno = error;
  return value;
}

bool makes_file(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// An open in `dir` (AT_FDCWD for open itself) with its mode, counted under `name`; -1 with
// errno when it is made to fail or the file system's conditions refuse it.
int counted_open(const char* name, int dir, const char* path, int flags, mode_t mode) {
  if (counted(name, path, flags, makes_file(flags) ? static_cast<long>(mode) : -1))
    return fail_with(fault_errno, -1);
  if (no_new_files && makes_file(flags)) return fail_with(EACCES, -1);
  if (no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) return fail_with(EOPNOTSUPP, -1);
  return real.openat(dir, path, flags, mode);
}

}  // namespace

extern "C" {

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(),
                      void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  using Start =
      int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(), void (*)(), void*);
  static int (*program_main)(int, char**, char**) = nullptr;
  program_main = main;
  auto armed_main = [](int c, char** v, char** e) {
    armed = true;
    return program_main(c, v, e);
  };
  Start start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  return start(armed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void* malloc(size_t size) {
  if (counted("malloc", nullptr, static_cast<long>(size))) return fail_with<void*>(ENOMEM, nullptr);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (counted("calloc", nullptr, static_cast<long>(count * size)))
    return fail_with<void*>(ENOMEM, nullptr);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (counted("realloc", nullptr, static_cast<long>(size)))
    return fail_with<void*>(ENOMEM, nullptr);
  return __libc_realloc(block, size);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = makes_file(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return counted_open("open", AT_FDCWD, path, flags, mode);
}

ssize_t read(int fd, void* data, size_t size) {
  if (counted("read", nullptr, fd)) {
    if (fault_errno != 0) return fail_with(fault_errno, ssize_t{-1});
    if (size > 1) size /= 2;
  }
  return real.read(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (counted("write", nullptr, fd)) {
    if (fault_errno != 0) return fail_with(fault_errno, ssize_t{-1});
    if (size > 1) size /= 2;
  }
  return real.write(fd, data, size);
}

int close(int fd) {
  if (counted("close", nullptr, fd)) {
    // The descriptor is released even when closing reports an error.
    real.close(fd);
    return fail_with(fault_errno, -1);
  }
  return real.close(fd);
}

int stat(const char* path, struct stat* st) {
  if (counted("stat", path)) return fail_with(fault_errno, -1);
  return real.stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (counted("lstat", path)) return fail_with(fault_errno, -1);
  return real.lstat(path, st);
}

int fstat(int fd, struct stat* st) {
  if (counted("fstat", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fstat(fd, st);
}

ssize_t readlink(const char* path, char* to, size_t size) {
  if (counted("readlink", path)) {
    if (!fault_long) return fail_with(fault_errno, ssize_t{-1});
    // A target longer than the buffer: readlink fills it and says so by its size alone. Taken
    // as it is, the text would name "cut" in the link's folder (names end at a zero byte).
    memset(to, 0, size);
    memcpy(to, "cut", size < 3 ? size : 3);
    return static_cast<ssize_t>(size);
  }
  return real.readlink(path, to, size);
}

int access(const char* path, int how) {
  if (counted("access", path)) return fail_with(fault_errno, -1);
  return real.access(path, how);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (counted("linkat", to, flags)) return fail_with(fault_errno, -1);
  if (no_new_files) return fail_with(EACCES, -1);
  if (no_empty_path_link && (flags & AT_EMPTY_PATH) != 0) return fail_with(ENOENT, -1);
  return real.linkat(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
  if (counted("rename", to)) return fail_with(fault_errno, -1);
  if (no_new_files) return fail_with(EACCES, -1);
  return real.rename(from, to);
}

int fsync(int fd) {
  if (counted("fsync", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fsync(fd);
}

int fchmod(int fd, mode_t mode) {
  if (counted("fchmod", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fchmod(fd, mode);
}

int fchown(int fd, uid_t user, gid_t group) {
  if (counted("fchown", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fchown(fd, user, group);
}

int unlink(const char* path) {
  if (counted("unlink", path)) return fail_with(fault_errno, -1);
  return real.unlink(path);
}

int sync_file_range(int fd, off64_t from, off64_t size, unsigned flags) {
  if (counted("sync_file_range", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.sync_file_range(fd, from, size, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = makes_file(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return counted_open("openat", dir, path, flags, mode);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  if (counted("fstatat", path)) return fail_with(fault_errno, -1);
  return real.fstatat(dir, path, st, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (counted("renameat", to)) return fail_with(fault_errno, -1);
  if (no_new_files) return fail_with(EACCES, -1);
  return real.renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (counted("renameat2", to, flags)) return fail_with(fault_errno, -1);
  if (no_new_files) return fail_with(EACCES, -1);
  if (no_exchange && (flags & RENAME_EXCHANGE) != 0) return fail_with(EINVAL, -1);
  return real.renameat2(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* path, int flags) {
  if (counted("unlinkat", path)) return fail_with(fault_errno, -1);
  return real.unlinkat(dir, path, flags);
}

int fallocate(int fd, int mode, off_t from, off_t size) {
  if (counted("fallocate", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fallocate(fd, mode, from, size);
}

// Only leases are counted: the program asks for nothing else with fcntl on Linux.
int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  long argument = va_arg(args, long);
  va_end(args);
  if (command == F_SETLEASE && counted("fcntl", nullptr, argument))
    return fail_with(fault_errno, -1);
  return real.fcntl(fd, command, argument);
}

sighandler_t signal(int number, sighandler_t handler) {
  if (counted("signal", nullptr, number)) return fail_with(fault_errno, SIG_ERR);
  return real.signal(number, handler);
}

int posix_fallocate(int fd, off_t from, off_t size) {
  // Returns the error rather than setting errno.
  if (counted("posix_fallocate", nullptr, fd)) return fault_errno;
  return real.posix_fallocate(fd, from, size);
}

int ftruncate(int fd, off_t size) {
  if (counted("ftruncate", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.ftruncate(fd, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t at) {
  if (counted("pread", nullptr, fd)) {
    if (fault_errno != 0) return fail_with(fault_errno, ssize_t{-1});
    if (size > 1) size /= 2;
  }
  return real.pread(fd, data, size, at);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  if (counted("pwrite", nullptr, fd)) {
    if (fault_errno != 0) return fail_with(fault_errno, ssize_t{-1});
    if (size > 1) size /= 2;
  }
  return real.pwrite(fd, data, size, at);
}

ssize_t flistxattr(int fd, char* names, size_t size) {
  if (counted("flistxattr", nullptr, fd)) return fail_with(fault_errno, ssize_t{-1});
  if (no_xattr) return fail_with(ENOTSUP, ssize_t{-1});
  return real.flistxattr(fd, names, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (counted("fgetxattr", name, fd)) return fail_with(fault_errno, ssize_t{-1});
  if (no_xattr) return fail_with(ENOTSUP, ssize_t{-1});
  return real.fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (counted("fsetxattr", name, fd)) return fail_with(fault_errno, -1);
  if (no_xattr) return fail_with(ENOTSUP, -1);
  return real.fsetxattr(fd, name, value, size, flags);
}

int faccessat(int dir, const char* path, int how, int flags) {
  if (counted("faccessat", path, how)) return fail_with(fault_errno, -1);
  return real.faccessat(dir, path, how, flags);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (counted("ioctl", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.ioctl(fd, request, argument);
}

int fstatfs(int fd, struct statfs* fs) {
  if (counted("fstatfs", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fstatfs(fd, fs);
}

int fstatvfs(int fd, struct statvfs* fs) {
  if (counted("fstatvfs", nullptr, fd)) return fail_with(fault_errno, -1);
  return real.fstatvfs(fd, fs);
}

}  // extern "C"
