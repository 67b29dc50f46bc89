// Write leases on Linux. The system tells the holder of a lease that another program waits for
// it with a signal (SIGIO) that would end the process; mivo does not need to be told, since it
// lets the lease go as soon as the new text is on disk, so the signal is ignored.

#include "sys/lease.h"

#if defined(__linux__) && !defined(MIVO_PORTABLE)
#include <fcntl.h>
#include <csignal>

bool take_lease(int fd) {
  // A lease whose signal cannot be ignored could end the process half way through the copy.
  if (signal(SIGIO, SIG_IGN) == SIG_ERR) return false;
  return fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

bool let_go_lease(int fd) {
  return fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
}
#else
bool take_lease(int) {
  return false;
}

bool let_go_lease(int) {
  return true;
}
#endif
