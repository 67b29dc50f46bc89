#pragma once

#include "ledger/run_settings.h"

// The process entry: scans the arguments, runs the pass over the ledger, prints the report
// when asked, and returns the exit status 0. Every failure ends the process where it is met.
int run_mivo(int argc, char** argv);

// Scans the arguments after the program's name into the settings; shows the usage text when
// they cannot be used.
RunSettings scan_arguments(int argc, char** argv);

// Takes one switch, its text after the switch character ("*", "b", "v80"; "" for the
// character alone, which changes nothing), into the settings; false for one that cannot be
// used.
bool take_switch(RunSettings& settings, const char* text);

// Writes the usage text to standard output and ends the process with status 3.
[[noreturn]] void usage();
