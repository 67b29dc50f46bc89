#pragma once

// A write lease on a file being written through itself (Linux): while it is held, another
// program that opens the file waits until it is let go, so what that program writes lands
// after the new text instead of in the middle of it (POSIX).

// Takes a write lease on `fd`, which must be the file's only open description; false where
// none can be had (not the file's owner, a file system without leases, the file open
// elsewhere, or a system without them), which changes nothing.
bool take_lease(int fd);

// Lets the lease go; false when the system took it away first (another program waited for
// longer than the system lets a lease hold it, then went on), so that what that program did
// may have met the new text part way.
bool let_go_lease(int fd);
