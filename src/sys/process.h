#pragma once

// The program's arguments as UTF-8 text, whatever form the system hands them over in; `argc`
// is updated to their number.
char** process_arguments(int& argc, char** argv);

// Makes the C library's standard input and output carry bytes as they are (on Windows they
// would turn LF into CR LF and stop at a Ctrl-Z).
void use_binary_standard_streams();

// Today where the process runs, in its local time.
struct LocalDate {
  int year = 0, month = 0, day = 0;
};
LocalDate local_date();
