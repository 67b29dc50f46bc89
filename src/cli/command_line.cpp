#include "cli/command_line.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/report.h"
#include "ledger/chars.h"
#include "ledger/fatal.h"
#include "ledger/line_pass.h"
#include "ledger/switches.h"
#include "ledger/text_form.h"
#include "sys/process.h"

static const char usage_text[] =
    "mivo infile outfile                   Jan 26 2011\n"
    "Takes a file like\n"
    "          =0\n"
    "  11/20/10 *{0}paper at staples                -32.58    |   -32.58\n"
    "  11/20/10 *{0}tech mags @ b&n                 -27.94    |   -60.52\n"
    "  11/20/10 *{0}tools @ microcenter             -29.30    |   -89.82\n"
    "and does like that; deleting the stuff after the | and the |, and then summing\n"
    "as appropriate. The \"-\" and \"+\" are magical markers.\n"
    "-*        Only sum lines with asterisks in them.\n"
    "-v80      set sum position.\n"
    "-b        emit the balance at the end!\n";

void usage() {
  (void)write_text(standard_output(), usage_text, sizeof usage_text - 1);
  die(status_failure, nullptr);
}

RunSettings scan_arguments(int argc, char** argv) {
  RunSettings settings;
  char switch_char = '-';
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strchr(arg, '?') != nullptr) usage();
    // Once an argument begins with "/", "/" introduces the switches from then on.
    if (arg[0] == '/') switch_char = '/';
    if (arg[0] != switch_char) {
      if (settings.input_path == nullptr) {
        settings.input_path = arg;
      } else if (settings.output_path == nullptr) {
        settings.output_path = arg;
      } else {
        usage();
      }
      continue;
    }
    if (!take_switch(settings, arg + 1)) usage();
  }
  if (settings.input_path == nullptr) usage();
  if (settings.output_path == nullptr && !settings.report_balance) usage();
  return settings;
}

static LedgerState state;

int run_mivo(int argc, char** argv) {
  std::set_new_handler(die_out_of_memory);
  argv = process_arguments(argc, argv);
  RunSettings settings = scan_arguments(argc, argv);

  // Open the input, then the output: both before the first line is read. Text that would
  // come out ruined is refused before an output is made.
  open_file(state.input, settings.input_path, 'r');
  refuse_other_text(state.input);
  if (settings.output_path != nullptr) open_file(state.output, settings.output_path, 'w');

  // One pass over the ledger; it closes the input and leaves the output complete on disk.
  run_ledger(state, settings);

  // The report goes out before the output takes its place, so that a run that fails to
  // print it leaves the old output as it was.
  if (settings.report_balance) {
    // A report of a ledger that changed meanwhile would be of a text that no longer is.
    check_input_unchanged();
    print_balance_report(state.balance);
  }
  close_file(state.output);
  return 0;
}
