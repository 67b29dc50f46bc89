#pragma once

// The program's arguments as UTF-8 text, whatever form the system hands them over in; `argc`
// is updated to their number.
char** process_arguments(int& argc, char** argv);
