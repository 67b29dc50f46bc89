// Runs the line pass over arbitrary bytes with arbitrary settings and checks what must hold for
// any ledger: one output line per input line, every line ended by CR LF, and a second run over
// the output giving the same balance columns; and that every block path this processor has
// (32 bytes at a time, 16, one) gives the same bytes as the reference, which reads every
// line the long way.

#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/block_scan.h"
#include "ledger/ledger_state.h"
#include "ledger/line_pass.h"
#include "ledger/run_settings.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "property broken: %s\n", what);
    abort();
  }
}

struct Run {
  std::string output;
  int64_t balance;
};

Run run_pass(const std::string& input, const RunSettings& settings) {
  int in = memfd_create("in", 0);
  int out = memfd_create("out", 0);
  check(write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()), "memfd write");
  lseek(in, 0, SEEK_SET);
  LedgerState state;
  attach_file(state.input, dup(in), "in", 'r');
  attach_file(state.output, dup(out), "out", 'w');
  run_ledger(state, settings);
  Run run{std::string(static_cast<size_t>(lseek(out, 0, SEEK_END)), '\0'), state.balance};
  check(pread(out, run.output.data(), run.output.size(), 0) ==
            static_cast<ssize_t>(run.output.size()),
        "memfd read");
  close(in);
  close(out);
  return run;
}

// The text after the last bar of each line: the balance column of a summed line.
std::vector<std::string> columns(const std::string& output) {
  std::vector<std::string> found;
  size_t start = 0;
  for (size_t lf; (lf = output.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = output.substr(start, lf - start);
    size_t bar = line.rfind('|');
    found.push_back(bar == std::string::npos ? "" : line.substr(bar));
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  RunSettings settings;
  settings.starred_only = (data[0] & 1) != 0;
  settings.sum_position = 15 + ((data[1] | (data[2] << 8)) % 9985);  // columns 16 to 10000
  std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  // Amounts of more than twelve digits could carry the balance out of range, which ends the
  // process by design; they are cut short here.
  int run_of_digits = 0;
  for (char& c : input) {
    run_of_digits = (c >= '0' && c <= '9') ? run_of_digits + 1 : 0;
    if (run_of_digits > 12) c = 'x';
  }

  use_block_path(0);
  Run plain = run_pass(input, settings);
  for (size_t path = 1; path < block_path_count(); ++path) {
    use_block_path(path);
    Run wide = run_pass(input, settings);
    check(wide.output == plain.output && wide.balance == plain.balance,
          "a block path that differs from the reference");
  }
  Run first = run_pass(input, settings);

  // What is read: carriage returns dropped, nothing from the first Ctrl-Z on.
  std::string read = input.substr(0, input.find('\x1A'));
  std::string kept;
  for (char c : read)
    if (c != '\r') kept += c;
  size_t lines = 0;
  for (char c : kept) lines += c == '\n';
  if (!kept.empty() && kept.back() != '\n') ++lines;

  size_t output_lines = 0;
  for (size_t i = 0; i < first.output.size(); ++i) {
    if (first.output[i] == '\n') {
      ++output_lines;
      check(i > 0 && first.output[i - 1] == '\r', "a line feed without its carriage return");
    } else if (first.output[i] == '\r') {
      check(i + 1 < first.output.size() && first.output[i + 1] == '\n', "a lone carriage return");
    }
  }
  check(output_lines == lines, "one output line per input line");
  check(first.output.empty() || first.output.back() == '\n', "the output ends with a line end");

  // A bar turned into an apostrophe leaves any later bar in the line, which a second run then
  // strips as an old column; without one, a second run must find the same balances, and a
  // third must change nothing at all.
  if (first.output.find('\'') != std::string::npos) return 0;
  Run second = run_pass(first.output, settings);
  check(second.balance == first.balance, "the same final balance on a second run");
  check(columns(second.output) == columns(first.output), "the same balance columns");
  Run third = run_pass(second.output, settings);
  check(third.output == second.output, "a third run changes nothing");
  return 0;
}
