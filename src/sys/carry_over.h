#pragma once

#include <sys/stat.h>

// What an update carries over of the old file to the new one that takes its place (POSIX).

// Gives the new file `to` what the old file `from`, whose status is `old`, has besides its
// text: owner and group (as far as the process may set them), mode, ACL and the other
// extended attributes it can read. Returns true only when the new file then matches the old
// one in all of them, so that putting it in the old one's place changes nothing but the text.
bool carry_over(int from, int to, const struct stat& old);
