#include "ledger/text_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ledger/fatal.h"

#ifndef MIVO_BLOCK_SIZE
#define MIVO_BLOCK_SIZE (1 << 20)  // 1 MiB per read and per write
#endif
// A build for fuzzing sets a tiny block, so that lines cross block ends all the time.
constexpr size_t block_size = MIVO_BLOCK_SIZE;
constexpr char ctrl_z = 0x1A;

// The output being written, so that a fatal exit can abandon it.
static TextStream* open_output = nullptr;

[[noreturn]] static void die_open(const char* path, char mode) {
  die(status_failure, "couldn't open ", path, mode == 'r' ? " for r." : " for w.");
}

[[noreturn]] static void die_write(const TextStream& out) {
  die(status_failure, "couldn't write ", out.path, ".");
}

static void set_up_buffer(TextStream& slot, int fd, const char* path, char mode) {
  slot.fd = fd;
  slot.mode = mode;
  slot.path = path;
  slot.capacity = block_size;
  slot.data = static_cast<char*>(alloc_or_die(slot.capacity + input_slack));
  slot.start = slot.scan = slot.filled = 0;
  slot.input_ended = false;
  slot.written = slot.synced = 0;
}

// Follows symbolic links from `path`, so that the file they lead to is the one replaced. A
// link that cannot be read, or a loop of links, ends the process: writing the link's own name
// would replace the link with a plain file.
static std::string resolve_links(const char* path) {
  std::string name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) return name;  // a new file
      die_open(path, 'w');
    }
    if (!S_ISLNK(st.st_mode)) return name;
    char link[4096];
    ssize_t n = readlink(name.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) die_open(path, 'w');
    std::string to(link, static_cast<size_t>(n));
    size_t slash = name.rfind('/');
    name = (to[0] == '/' || slash == std::string::npos) ? to : name.substr(0, slash + 1) + to;
  }
  die_open(path, 'w');
}

static std::string folder_of(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Makes the new file that will replace the target, preferring one without a name so that
// not even a killed run leaves it behind. Returns -1 with errno set when none can be made.
static int make_replacement(TextStream& out) {
  std::string folder = folder_of(out.target);
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  size_t slash = out.target.rfind('/');
  std::string base = out.target.substr(slash == std::string::npos ? 0 : slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".mivo-%ld-%d", static_cast<long>(getpid()), attempt);
    std::string name = folder + "/." + base + suffix;
    fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.temp_path = std::move(name);  // no allocation: the name is known before anything fails
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

static void open_output_file(TextStream& slot, const char* path) {
  slot.target = resolve_links(path);
  const char* target = slot.target.c_str();
  struct stat st;
  bool exists = stat(target, &st) == 0;
  if (!exists && errno != ENOENT) die_open(path, 'w');
  if (exists && S_ISDIR(st.st_mode)) die_open(path, 'w');

  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced; it is written as it is.
    int fd = open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) die_open(path, 'w');
    set_up_buffer(slot, fd, path, 'w');
    open_output = &slot;
    return;
  }
  if (exists && access(target, W_OK) != 0) die_open(path, 'w');

  // From here on a fatal exit removes the new file, whatever fails next. A regular file is
  // never written in place: where no new file can be made beside it, it is left alone.
  slot.path = path;
  slot.mode = 'w';
  slot.replaces = true;
  open_output = &slot;
  int fd = make_replacement(slot);
  if (fd < 0) die_open(path, 'w');
  slot.fd = fd;
  if (exists) {
    // The replacement takes over the old file's permissions and, where allowed, its owner.
    if (fchmod(fd, st.st_mode & 07777) != 0) die_open(path, 'w');
    if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)!fchown(fd, st.st_uid, st.st_gid);
  }
  set_up_buffer(slot, fd, path, 'w');
}

void open_file(TextStream& slot, const char* path, char mode) {
  if (mode == 'w') {
    open_output_file(slot, path);
    return;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die_open(path, 'r');
  set_up_buffer(slot, fd, path, 'r');
}

void attach_file(TextStream& slot, int fd, const char* name, char mode) {
  set_up_buffer(slot, fd, name, mode);
}

constexpr uint64_t writeback_step = 8 << 20;  // 8 MiB

// Writes bytes to the output file. Every few megabytes the kernel is asked to start writing
// them to disk, so that the disk works while the pass goes on and the final flush is short.
static void send(TextStream& out, const char* data, size_t size) {
  if (!write_all(out.fd, data, size)) die_write(out);
  out.written += size;
  if (out.replaces && out.written - out.synced >= writeback_step) {
    (void)sync_file_range(out.fd, static_cast<off_t>(out.synced),
                          static_cast<off_t>(out.written - out.synced), SYNC_FILE_RANGE_WRITE);
    out.synced = out.written;
  }
}

static void flush_output(TextStream& out) {
  if (out.filled > 0) send(out, out.data, out.filled);
  out.filled = 0;
}

// Gives the unnamed replacement a name beside the target, so that rename can put it in place.
static void name_replacement(TextStream& out) {
  std::string folder = folder_of(out.target);
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", out.fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, "/.mivo-%ld-%d.new", static_cast<long>(getpid()), attempt);
    std::string name = folder + suffix;
    if (linkat(out.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
        (errno != EEXIST &&
         linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
      out.temp_path = std::move(name);  // recorded for clean-up without an allocation
      return;
    }
    if (errno != EEXIST) die_write(out);
  }
  die_write(out);
}

void finish_output(TextStream& out) {
  if (out.mode != 'w' || out.fd < 0) return;
  flush_output(out);
  if (out.replaces) {
    while (fsync(out.fd) != 0)
      if (errno != EINTR) die_write(out);
    if (out.temp_path.empty()) name_replacement(out);
  }
  int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0) die_write(out);
  free(out.data);
  out.data = nullptr;
  out.capacity = out.filled = 0;
  if (!out.replaces) open_output = nullptr;
}

// Puts a finished replacement in the target's place. Nothing that can fail comes after the
// rename, so a run that fails has always left the old file as it was.
static void put_in_place(TextStream& out) {
  if (!out.replaces) return;
  std::string folder = folder_of(out.target);
  if (rename(out.temp_path.c_str(), out.target.c_str()) != 0) die_write(out);
  out.temp_path.clear();
  out.replaces = false;
  open_output = nullptr;
  // Flushing the folder makes the rename itself durable. A failure here is ignored: the old
  // and the new file are both complete on disk, and the new one is already in place.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
}

void close_file(TextStream& slot) {
  if (slot.mode == 'w') {
    finish_output(slot);
    put_in_place(slot);
  } else if (slot.fd >= 0) {
    close(slot.fd);
    free(slot.data);
  }
  slot.fd = -1;
  slot.mode = 0;
  slot.data = nullptr;
  slot.capacity = 0;
}

void abandon_output() {
  TextStream* out = open_output;
  if (out == nullptr) return;
  open_output = nullptr;
  if (!out->replaces) {
    if (out->fd >= 0) (void)write_all(out->fd, out->data, out->filled);
    return;
  }
  if (!out->temp_path.empty()) unlink(out->temp_path.c_str());
  if (out->fd >= 0) close(out->fd);
}

// Drops every carriage return from the bytes; returns how many remain.
static size_t drop_carriage_returns(char* text, size_t size) {
  char* end = text + size;
  char* cr = static_cast<char*>(memchr(text, '\r', size));
  if (cr == nullptr) return size;
  char* to = cr;
  const char* from = cr + 1;
  while (from < end) {
    const char* next =
        static_cast<const char*>(memchr(from, '\r', static_cast<size_t>(end - from)));
    if (next == nullptr) next = end;
    size_t run = static_cast<size_t>(next - from);
    memmove(to, from, run);
    to += run;
    from = next + 1;
  }
  return static_cast<size_t>(to - text);
}

// Reads the next block behind the unfinished line, growing the buffer for a long line.
static void fill_input(TextStream& in) {
  if (in.start > 0) {
    memmove(in.data, in.data + in.start, in.filled - in.start);
    in.filled -= in.start;
    in.scan -= in.start;
    in.start = 0;
  }
  if (in.capacity - in.filled < in.capacity / 2) {
    if (in.capacity > SIZE_MAX / 2) die_out_of_memory();
    in.capacity *= 2;
    in.data = static_cast<char*>(realloc_or_die(in.data, in.capacity + input_slack));
  }
  ssize_t n;
  do {
    n = read(in.fd, in.data + in.filled, in.capacity - in.filled);
  } while (n < 0 && errno == EINTR);
  if (n < 0) die(status_failure, "couldn't read ", in.path, ".");
  char* fresh = in.data + in.filled;
  size_t size = static_cast<size_t>(n);
  if (n == 0) in.input_ended = true;
  if (const char* z = static_cast<const char*>(memchr(fresh, ctrl_z, size))) {
    size = static_cast<size_t>(z - fresh);
    in.input_ended = true;
  }
  in.filled += drop_carriage_returns(fresh, size);
  memset(in.data + in.filled, 0, input_slack);
}

bool read_line(TextStream& in, Line& line) {
  for (;;) {
    if (in.scan < in.filled) {
      char* from = in.data + in.scan;
      char* lf = static_cast<char*>(memchr(from, '\n', in.filled - in.scan));
      if (lf != nullptr) {
        line.text = in.data + in.start;
        line.size = static_cast<size_t>(lf + 1 - line.text);
        in.start = in.scan = static_cast<size_t>(lf + 1 - in.data);
        return true;
      }
      in.scan = in.filled;
    }
    if (in.input_ended) {
      if (in.start == in.filled) return false;
      line.text = in.data + in.start;
      line.size = in.filled - in.start;
      in.start = in.scan = in.filled;
      return true;
    }
    fill_input(in);
  }
}

void write_through(TextStream& out, const char* data, size_t size) {
  flush_output(out);
  if (size >= out.capacity) {
    send(out, data, size);
    return;
  }
  memcpy(out.data, data, size);
  out.filled = size;
}

char* output_room(TextStream& out, size_t size) {
  if (size > out.capacity - out.filled) {
    flush_output(out);
    if (size > out.capacity) {
      out.capacity = size;
      out.data = static_cast<char*>(realloc_or_die(out.data, out.capacity));
    }
  }
  return out.data + out.filled;
}
