/*
 * Passes the command line to run_mivo, whose result becomes the exit status.
 */
#include "cli/command_line.h"

int main(int argc, char** argv) {
  return run_mivo(argc, argv);
}
