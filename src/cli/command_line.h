#pragma once

#include "ledger/run_settings.h"
#include "ledger/switches.h"

// The process entry: scans the arguments, runs the pass over the ledger, prints the report
// when asked, and returns the exit status 0. Every failure ends the process where it is met.
int run_mivo(int argc, char** argv);

// Scans the arguments after the program's name into the settings; shows the usage text when
// they cannot be used.
RunSettings scan_arguments(int argc, char** argv);

// Writes the usage text to standard output and ends the process with status 3.
[[noreturn]] void usage();
