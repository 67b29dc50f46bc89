// Helpers that run the line pass in the test process itself; they work on every system.

#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ledger/ledger_state.h"
#include "ledger/line_pass.h"
#include "support.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

std::string make_ledger(size_t bytes, int seed) {
  std::string ledger = "          =" + std::to_string(seed) + ".00\n";
  for (int i = 0; ledger.size() < bytes; ++i) {
    ledger += "  11/20/10 *{" + std::to_string(seed) + "}entry number " + std::to_string(i) +
              (i % 5 == 0 ? "    +" : "    -") + std::to_string(i % 997) + "." +
              std::to_string(10 + i % 90) + (i % 7 == 0 ? "   |  old column\n" : "\n");
  }
  return ledger;
}

std::string read_bytes(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  std::string bytes;
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  std::fclose(file);
  return bytes;
}

void write_bytes_to(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    throw std::runtime_error("cannot write " + path);
  std::fclose(file);
}

std::string scratch_name(const std::string& what) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          ("mivo-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
      .string();
}

#if defined(_WIN32)
// Without in-memory files, the pass runs between two files, the output put in place as the
// program does it.
PassResult run_pass(const std::string& input, const RunSettings& settings) {
  const std::string in_path = scratch_name("in"), out_path = scratch_name("out");
  write_bytes_to(in_path, input);
  LedgerState state;
  open_file(state.input, in_path.c_str(), 'r');
  open_file(state.output, out_path.c_str(), 'w');
  run_ledger(state, settings);
  close_file(state.output);
  PassResult result{read_bytes(out_path), state.balance};
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return result;
}

std::string run_pass_in_place(const std::string& input) {
  const std::string path = scratch_name("book");
  write_bytes_to(path, input);
  LedgerState state;
  open_file(state.input, path.c_str(), 'r');
  open_file(state.output, path.c_str(), 'w');
  run_ledger(state, RunSettings());
  close_file(state.output);
  std::string output = read_bytes(path);
  std::remove(path.c_str());
  return output;
}
#else
int unnamed_file() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  int fd = dup(fileno(file));
  std::fclose(file);
  return fd;
}

std::string read_descriptor(int fd) {
  std::string bytes;
  lseek(fd, 0, SEEK_SET);
  char block[65536];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
  return bytes;
}

// A broken pass may write without end; what it wrote is read up to a bound that no right
// output reaches, so that the test fails small.
static std::string read_bounded(int fd, size_t bound) {
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > bound)
    return "(an output of " + std::to_string(st.st_size) + " bytes, more than any right one)";
  return read_descriptor(fd);
}

PassResult run_pass(const std::string& input, const RunSettings& settings) {
  int in = unnamed_file();
  int out = unnamed_file();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  lseek(in, 0, SEEK_SET);
  LedgerState state;
  attach_file(state.input, dup(in), "in", 'r');
  attach_file(state.output, dup(out), "out", 'w');
  run_ledger(state, settings);
  // A line grows by its padding, its column and its line end, at most; a long line is written
  // in pieces of 999 bytes.
  const size_t lines =
      static_cast<size_t>(std::count(input.begin(), input.end(), '\n')) + input.size() / 999 + 1;
  const size_t bound =
      input.size() + lines * (static_cast<size_t>(std::max(settings.sum_position, 0)) + 64);
  PassResult result{read_bounded(out, bound), state.balance};
  close(in);
  close(out);
  return result;
}

// The output is a file of its own under the input's name, so that it is taken for the input.
std::string run_pass_in_place(const std::string& input) {
  int in = unnamed_file();
  int out = unnamed_file();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  lseek(in, 0, SEEK_SET);
  LedgerState state;
  attach_file(state.input, dup(in), "book.txt", 'r');
  attach_file(state.output, dup(out), "book.txt", 'w');
  run_ledger(state, RunSettings());
  std::string output = read_descriptor(out);
  close(in);
  close(out);
  return output;
}

#endif

const char usage_bytes[] =
    "mivo infile outfile                   Jan 26 2011\r\n"
    "Takes a file like\r\n"
    "          =0\r\n"
    "  11/20/10 *{0}paper at staples                -32.58    |   -32.58\r\n"
    "  11/20/10 *{0}tech mags @ b&n                 -27.94    |   -60.52\r\n"
    "  11/20/10 *{0}tools @ microcenter             -29.30    |   -89.82\r\n"
    "and does like that; deleting the stuff after the | and the |, and then summing\r\n"
    "as appropriate. The \"-\" and \"+\" are magical markers.\r\n"
    "-*        Only sum lines with asterisks in them.\r\n"
    "-v80      set sum position.\r\n"
    "-b        emit the balance at the end!\r\n";
