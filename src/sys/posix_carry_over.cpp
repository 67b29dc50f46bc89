// Carrying a file's owner, group, mode, ACL and extended attributes over to its replacement.
// The result is checked, not the calls: a change of owner clears set-id bits, an ACL sets the
// group bits, and a security label may come with every new file; what counts is whether the new
// file ends up the same. Extended attributes (the POSIX ACL among them) are carried on Linux;
// elsewhere only the owner, group and mode.

#include "sys/carry_over.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/xattr.h>
#define MIVO_EXTENDED_ATTRIBUTES 1
#endif

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

#if MIVO_EXTENDED_ATTRIBUTES
// Reads a list or a value whose size the first call tells; false when it cannot be read.
template <typename Get>
bool read_sized(std::string& into, Get get) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) return false;
    into.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    ssize_t got = get(into.data(), into.size());
    if (got >= 0) {
      into.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // it grew in between: ask again
  }
  return false;
}

enum class Listing { read, unsupported, failed };

// Every extended attribute of the file that the process can read, sorted by name; a file
// system without extended attributes has none.
Listing read_attributes(int fd, Attributes& attributes) {
  attributes.clear();
  std::string names;
  if (!read_sized(names, [&](char* to, size_t size) { return flistxattr(fd, to, size); }))
    return errno == ENOTSUP ? Listing::unsupported : Listing::failed;
  for (size_t at = 0; at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    std::string value;
    auto get = [&](char* to, size_t size) { return fgetxattr(fd, name.c_str(), to, size); };
    if (!read_sized(value, get)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return Listing::failed;
    }
    attributes.emplace_back(std::move(name), std::move(value));
  }
  std::sort(attributes.begin(), attributes.end());
  return Listing::read;
}
#else
enum class Listing { read, unsupported, failed };

Listing read_attributes(int, Attributes& attributes) {
  attributes.clear();
  return Listing::unsupported;
}
#endif

}  // namespace

bool carry_over(int from, int to, const struct stat& old) {
  // The owner first: changing it clears the set-id bits that the mode then sets again.
  if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)!fchown(to, old.st_uid, old.st_gid);
  Attributes wanted, present;
  Listing old_listing = read_attributes(from, wanted);
  if (old_listing == Listing::failed) return false;
  if (old_listing == Listing::read) {
    if (read_attributes(to, present) != Listing::read) return false;
#if MIVO_EXTENDED_ATTRIBUTES
    // An attribute the new file already has with the same value (a security label that the
    // folder gives every new file) is not set again.
    for (const auto& attribute : wanted)
      if (std::find(present.begin(), present.end(), attribute) == present.end())
        (void)fsetxattr(to, attribute.first.c_str(), attribute.second.data(),
                        attribute.second.size(), 0);
#endif
  }
  // The mode last: it agrees with an ACL carried over, whose mask is the old file's group bits.
  (void)fchmod(to, old.st_mode & 07777);

  struct stat now;
  if (fstat(to, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
      (now.st_mode & 07777) != (old.st_mode & 07777))
    return false;
  // The new file is on the same file system as the old: where one has no extended attributes,
  // so has the other, and anything else is not believed.
  return read_attributes(to, present) == old_listing && present == wanted;
}
