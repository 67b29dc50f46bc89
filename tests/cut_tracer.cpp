/*
 * Runs a program under ptrace, counts the system calls by which it may change files, and at a
 * chosen count shuts the file system down and kills the program. The child forked in run_with_cut
 * stops itself before its exec, and the parent then resumes it from one system call stop to the
 * next. At an entry stop the call is classified and its path read from the program's memory; at
 * the exit stop of an open the new descriptor is tied to that path, which is how later calls on
 * descriptors are recognised.
 */
#include "cut_tracer.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <linux/fs.h>

#if !defined(FS_IOC_SHUTDOWN)
#define FS_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif

namespace {

// path: always counted, the argument names a path; flush: always counted, the argument (if
// any) is a descriptor; fd: counted for the program's own files only; open: counted when it
// opens for writing.
enum class Counts { path, flush, fd, open, none };

// The answer of kind_of for one system call. arg counts from 0, and -1 means there is nothing to
// look up, so it must be tested before it serves as an index.
struct CallKind {
  const char* name;
  Counts counts;
  int arg;  // the argument that names the path or descriptor
};

// The calls by which a program changes what a file system holds. Calls on descriptors count
// only for files the program opened by a name of its own folder, so that the loader's and the
// standard streams' do not add states that change nothing.
CallKind kind_of(long nr) {
  switch (nr) {
#if defined(SYS_rename)
    // Architectures without the older calls, such as arm64, define none of this group, so the one
    // test on SYS_rename covers it. Calls with two paths give the index of the new name.
    case SYS_rename:
      return {"rename", Counts::path, 1};
    case SYS_link:
      return {"link", Counts::path, 1};
    case SYS_unlink:
      return {"unlink", Counts::path, 0};
    case SYS_rmdir:
      return {"rmdir", Counts::path, 0};
    case SYS_mkdir:
      return {"mkdir", Counts::path, 0};
    case SYS_symlink:
      return {"symlink", Counts::path, 1};
    case SYS_chmod:
      return {"chmod", Counts::path, 0};
    case SYS_chown:
      return {"chown", Counts::path, 0};
    case SYS_lchown:
      return {"lchown", Counts::path, 0};
    case SYS_open:
      return {"open", Counts::open, 0};
    case SYS_creat:
      return {"creat", Counts::open, 0};
#endif
    case SYS_renameat:
      return {"renameat", Counts::path, 3};
    case SYS_renameat2:
      return {"renameat2", Counts::path, 3};
    case SYS_linkat:
      return {"linkat", Counts::path, 3};
    case SYS_unlinkat:
      return {"unlinkat", Counts::path, 1};
    case SYS_mkdirat:
      return {"mkdirat", Counts::path, 1};
    case SYS_symlinkat:
      return {"symlinkat", Counts::path, 2};
    case SYS_truncate:
      return {"truncate", Counts::path, 0};
    case SYS_fchmodat:
      return {"fchmodat", Counts::path, 1};
    case SYS_fchownat:
      return {"fchownat", Counts::path, 1};
    case SYS_setxattr:
      return {"setxattr", Counts::path, 0};
    case SYS_lsetxattr:
      return {"lsetxattr", Counts::path, 0};
    case SYS_removexattr:
      return {"removexattr", Counts::path, 0};
    case SYS_lremovexattr:
      return {"lremovexattr", Counts::path, 0};
    case SYS_utimensat:
      return {"utimensat", Counts::path, 1};
    case SYS_sync:
      return {"sync", Counts::flush, -1};
    case SYS_syncfs:
      return {"syncfs", Counts::flush, -1};
    case SYS_fsync:
      return {"fsync", Counts::flush, 0};
    case SYS_fdatasync:
      return {"fdatasync", Counts::flush, 0};
    case SYS_openat:
      return {"openat", Counts::open, 1};
    case SYS_write:
      return {"write", Counts::fd, 0};
    case SYS_writev:
      return {"writev", Counts::fd, 0};
    case SYS_pwrite64:
      return {"pwrite", Counts::fd, 0};
    case SYS_pwritev:
      return {"pwritev", Counts::fd, 0};
    case SYS_pwritev2:
      return {"pwritev2", Counts::fd, 0};
    case SYS_copy_file_range:
      return {"copy_file_range", Counts::fd, 2};
    case SYS_ftruncate:
      return {"ftruncate", Counts::fd, 0};
    case SYS_fallocate:
      return {"fallocate", Counts::fd, 0};
    case SYS_sync_file_range:
      return {"sync_file_range", Counts::fd, 0};
    case SYS_close:
      return {"close", Counts::fd, 0};
    case SYS_fchmod:
      return {"fchmod", Counts::fd, 0};
    case SYS_fchown:
      return {"fchown", Counts::fd, 0};
    case SYS_fsetxattr:
      return {"fsetxattr", Counts::fd, 0};
    case SYS_fremovexattr:
      return {"fremovexattr", Counts::fd, 0};
    case SYS_ioctl:
      return {"ioctl", Counts::fd, 0};
    default:
      return {"", Counts::none, -1};
  }
}

// A text in the traced program's memory, up to its NUL.
std::string read_text(pid_t pid, uint64_t address) {
  char buffer[4096];
  struct iovec local = {buffer, sizeof buffer}, remote = {reinterpret_cast<void*>(address), 0};
  // A read that would cross into an unmapped page is cut at the page's end.
  size_t page_left = 4096 - (address & 4095);
  // An address ending in 0xff0 leaves 16 bytes to read. Larger pages work too, as their boundaries
  // are also multiples of 4096.
  remote.iov_len = local.iov_len = page_left;
  ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n <= 0) return "";
  const char* end = static_cast<const char*>(memchr(buffer, '\0', static_cast<size_t>(n)));
  std::string text(buffer, static_cast<size_t>(end != nullptr ? end - buffer : n));
  // No NUL before the boundary means the text goes on in the next page; if that cannot be read,
  // the part so far is returned.
  if (end == nullptr && static_cast<size_t>(n) == page_left) text += read_text(pid, address + n);
  return text;
}

bool writes(uint64_t flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// Runs in the child and never returns. Exits 126, 124 and 125 come before the stop, so
// run_with_cut sees an end where it expects a stop and throws; a failed exec comes after it and
// shows as the run's status 127.
[[noreturn]] void start_traced(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, int user) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(cwd.c_str()))
    _exit(126);
  // The user id goes last, because giving up root also gives up the right to change the groups. A
  // negative user keeps the caller's ids.
  if (user >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(user)) != 0 ||
                    setuid(static_cast<uid_t>(user)) != 0))
    _exit(124);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
  raise(SIGSTOP);
  execv(program.c_str(), argv.data());
  _exit(127);
}

void must(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

}  // namespace

bool shut_down(const std::string& path, Cut cut) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t flags = static_cast<uint32_t>(cut);
  bool done = ioctl(fd, FS_IOC_SHUTDOWN, &flags) == 0;
  // close may overwrite errno, which must puts in its message.
  int error = errno;
  close(fd);
  errno = error;
  return done;
}

// Calls are counted from 1: with cut_after 3, two counted calls go through and the cut falls at
// the entry of the third. If the program ends sooner, the cut is made after its end and ended is
// set.
TracedRun run_with_cut(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, long cut_after, Cut cut, int user) {
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) start_traced(program, args, cwd, user);
  int status;
  must(waitpid(pid, &status, 0) == pid && WIFSTOPPED(status), "the program did not stop");
  // TRACESYSGOOD marks system call stops with 0x80, EXITKILL ends the program if this process
  // dies, and TRACEEXEC turns the exec's trap into an event that can be told from a real signal.
  must(ptrace(PTRACE_SETOPTIONS, pid, nullptr,
              PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) == 0,
       "PTRACE_SETOPTIONS");

  TracedRun run;
  std::map<long, std::string> files;  // descriptors of the program's own files, by name
  // An open's descriptor is known only at its exit stop, so its kind and name wait here from the
  // entry.
  CallKind pending{"", Counts::none, -1};
  std::string pending_name;
  int signal_to_pass = 0;
  for (;;) {
    must(ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) == 0, "PTRACE_SYSCALL");
    signal_to_pass = 0;
    must(waitpid(pid, &status, 0) == pid, "waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      run.ended = true;
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (cut_after > 0) must(shut_down(cwd, cut), "FS_IOC_SHUTDOWN");
      return run;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // An exec's own stop is swallowed; any other signal goes on to the program.
      if (status >> 16 == 0) signal_to_pass = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info;
    must(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0, "PTRACE_GET_SYSCALL_INFO");
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      // Files opened only for reading are recorded too, so their close is counted although their
      // open was not. A failed open leaves the map as it was.
      if (pending.counts == Counts::open && info.exit.is_error == 0)
        files[info.exit.rval] = pending_name;
      pending.counts = Counts::none;
      continue;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const CallKind kind = kind_of(static_cast<long>(info.entry.nr));
    const uint64_t* a = info.entry.args;
    bool counted = false;
    std::string detail;
    if (kind.counts == Counts::path) {
      counted = true;
      detail = read_text(pid, a[kind.arg]);
    } else if (kind.counts == Counts::flush) {
      counted = true;
      // The lookup comes first because files[...] would insert an empty entry, and later calls on
      // that descriptor would pass for calls on the program's own file.
      if (kind.arg >= 0 && files.count(static_cast<long>(a[kind.arg])))
        detail = files[static_cast<long>(a[kind.arg])];
    } else if (kind.counts == Counts::fd) {
      auto file = files.find(static_cast<long>(a[kind.arg]));
      counted = file != files.end() &&
                (info.entry.nr != SYS_ioctl || a[1] == static_cast<uint64_t>(FS_IOC_SETFLAGS));
      if (file != files.end()) detail = file->second;
      // Once closed, the number can be given to another file, so the entry goes; detail already
      // has its copy of the name.
      if (info.entry.nr == SYS_close && file != files.end()) files.erase(file);
    } else if (kind.counts == Counts::open) {
      std::string path = read_text(pid, a[kind.arg]);
      const bool at = kind.arg == 1;
      uint64_t flags = info.entry.nr == SYS_openat ? a[2] : a[1];
#if defined(SYS_creat)
      if (info.entry.nr == SYS_creat) flags = O_CREAT | O_WRONLY | O_TRUNC;
#endif
      // A relative path is the program's own, and so is a path given to openat with a folder
      // descriptor. The loader's /etc/ld.so.cache, opened with AT_FDCWD, is not. The cast is there
      // because AT_FDCWD is a negative int and the argument an unsigned 64-bit value.
      const bool own =
          !path.empty() && (path[0] != '/' || (at && static_cast<int>(a[0]) != AT_FDCWD));
      if (own) {
        pending = kind;
        pending_name = path;
        counted = writes(flags);
        detail = path;
      }
    }
    if (!counted) continue;
    ++run.calls;
    if (run.calls == cut_after) {
      run.cut_at = std::string(kind.name) + (detail.empty() ? "" : " " + detail);
      // The shutdown comes before the kill, while the program is still held at the entry, so
      // whatever the kernel does in ending the program finds the file system already down.
      must(shut_down(cwd, cut), "FS_IOC_SHUTDOWN");
      kill(pid, SIGKILL);
      // Other stops may be reported before the death, so this waits until the program is really
      // gone and reaped.
      while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
      }
      return run;
    }
  }
}
