// Every C library call and allocation that a run makes is made to fail in turn, in each kind of
// run. Whatever fails, the run either ends as a run without faults does, or reports one of its
// fixed messages and leaves every file as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "promise.h"
#include "support.h"

namespace {

// Every entry under a folder as `ls -l`, `stat`, `getfacl` and `getfattr` show it: its kind,
// mode, owner, group, link count, extended attributes (the ACL among them), which other names
// lead to the same file, and its bytes or the target of a link.
struct Entry {
  std::string meta;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const std::string& root) {
  Snapshot entries;
  std::map<std::pair<dev_t, ino_t>, std::string> first_name;
  std::vector<std::string> paths;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string name = path.substr(root.size());
    Entry& e = entries[name];
    e.meta = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + " links " + std::to_string(st.st_nlink) +
             extended_attributes(path);
    auto [it, fresh] = first_name.emplace(std::make_pair(st.st_dev, st.st_ino), name);
    if (!fresh) e.meta += " same file as " + it->second;
    if (S_ISLNK(st.st_mode))
      e.bytes = "-> " + std::filesystem::read_symlink(path).string();
    else if (S_ISREG(st.st_mode))
      e.bytes = read_file(path);
  }
  return entries;
}

std::string differences(const Snapshot& expected, const Snapshot& found) {
  std::string names;
  for (const auto& [name, what] : expected) {
    auto it = found.find(name);
    if (it == found.end())
      names += " missing " + name + ";";
    else if (!(it->second == what))
      names += " changed " + name + " (" + what.meta + " -> " + it->second.meta + ");";
  }
  for (const auto& [name, what] : found)
    if (expected.count(name) == 0) names += " new " + name + ";";
  return names;
}

// One call of a run, as the fault library traces it: "N name [detail] [number] [FAULT]".
// The faults that fit a call. "short" moves half the bytes; EINTR, "short" and EEXIST (a
// temporary name that is taken) are soft: the run must end exactly as without them.
std::vector<std::string> faults_for(const Call& call) {
  const std::string& n = call.name;
  if (n == "malloc" || n == "calloc" || n == "realloc") return {"ENOMEM"};
  if (n == "open" || n == "openat") {
    std::vector<std::string> kinds = {"EACCES", "EIO"};
    if ((call.number & O_CREAT) != 0 || (call.number & O_TMPFILE) == O_TMPFILE)
      kinds.push_back("ENOSPC");
    if ((call.number & O_EXCL) != 0) kinds.push_back("EEXIST");
    return kinds;
  }
  if (n == "read" || n == "pread") return {"EIO", "EINTR", "short"};
  // A message whose own writing fails cannot be checked; its soft faults still can.
  if (n == "write" && call.number == STDERR_FILENO) return {"EINTR", "short"};
  if (n == "write" || n == "pwrite") return {"EIO", "ENOSPC", "EINTR", "short"};
  if (n == "close" || n == "unlink" || n == "unlinkat" || n == "sync_file_range" ||
      n == "ftruncate")
    return {"EIO"};
  if (n == "readlink") return {"EIO", "EACCES", "long"};
  if (n == "stat" || n == "lstat" || n == "fstat" || n == "fstatat" || n == "access")
    return {"EIO", "EACCES"};
  if (n == "linkat") return {"EACCES", "EIO", "ENOSPC", "EEXIST"};
  if (n == "rename" || n == "renameat" || n == "renameat2") return {"EACCES", "EIO", "ENOSPC"};
  if (n == "fsync") return {"EIO", "ENOSPC", "EINTR"};
  if (n == "fallocate" || n == "posix_fallocate") return {"ENOSPC", "EIO"};
  if (n == "fchmod" || n == "fsetxattr") return {"EPERM", "EIO"};
  if (n == "flistxattr" || n == "fgetxattr") return {"EIO", "ENOTSUP"};
  if (n == "fchown") return {"EPERM"};
  if (n == "faccessat") return {"EACCES", "EROFS", "EIO"};
  // A file system without file flags answers ENOTTY: the run goes on as on one with them.
  if (n == "ioctl") return {"ENOTTY", "EIO"};
  if (n == "fstatfs" || n == "fstatvfs") return {"EIO"};
  // A lease cannot be had while the file is open elsewhere, and is gone once taken away.
  if (n == "fcntl") return {"EAGAIN"};
  // Ignoring the lease's signal fails only for a signal that cannot be ignored.
  if (n == "signal") return {"EINVAL"};
  return {};
}

bool is_soft(const std::string& kind) {
  return kind == "EINTR" || kind == "short" || kind == "EEXIST";
}

// Hard faults that no run may survive: lost input or output bytes, a new file not known to be
// on disk, or an output not put in place.
bool must_fail(const std::vector<Call>& calls, size_t at) {
  const std::string& n = calls[at].name;
  if (n == "read" || n == "write" || n == "pread" || n == "pwrite" || n == "ftruncate") return true;
  if (n == "renameat" || n == "renameat2") return true;
  // Only a file system that cannot make an unnamed file is answered with a named one: after
  // any other failure a killed run could leave a file behind.
  if (n == "openat" && (calls[at].number & O_TMPFILE) == O_TMPFILE) return true;
  // The new file's flush, or the old file's after its text was copied; not the folder's.
  if (n != "fsync") return false;
  for (size_t i = at + 1; i < calls.size(); ++i)
    if (calls[i].name == "renameat" || calls[i].name == "renameat2" || calls[i].name == "pwrite")
      return true;
  for (size_t i = at; i-- > 0;) {
    if (calls[i].name == "fsync") return false;
    if (calls[i].name == "pwrite") return true;
  }
  return false;
}

// In a run that writes a file: the last write of the new file, then its flush to disk, then the
// rename that puts it in place or the copy into the old file and that file's flush, then the
// flush of the folder (which a fault after the rename or copy may rightly skip).
std::string order_fault(const std::vector<Call>& calls) {
  long placed = -1, last_write = -1, flush_before = -1, flush_after = -1, last_copy = -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    long at = static_cast<long>(i);
    if (c.name == "pwrite") last_copy = at;
    if (placed < 0 && (c.name == "renameat" || c.name == "renameat2" || c.name == "pwrite"))
      placed = at;
    if (placed < 0 && c.name == "write" && c.number > STDERR_FILENO) last_write = at;
    if (placed < 0 && c.name == "fsync") flush_before = at;
    if (placed >= 0 && at > placed && c.name == "fsync") flush_after = at;
  }
  if (placed < 0) return "no rename and no copy";
  if (flush_before < 0 || flush_before < last_write)
    return "no flush of the file before it was put in place";
  bool faulted_after = false;
  for (size_t i = static_cast<size_t>(placed) + 1; i < calls.size(); ++i)
    faulted_after = faulted_after || calls[i].faulted;
  if (faulted_after) return "";
  if (last_copy >= 0) {
    // The kept copy's name is on the disk before the first byte of the old text is overwritten:
    // after the new file was written and named, something other than that file is flushed.
    long named = last_write;
    for (long i = 0; i < placed; ++i)
      if (calls[static_cast<size_t>(i)].name == "linkat") named = std::max(named, i);
    const long new_file = last_write >= 0 ? calls[static_cast<size_t>(last_write)].number : -1;
    bool name_flushed = false;
    for (long i = named + 1; i < placed; ++i) {
      const Call& c = calls[static_cast<size_t>(i)];
      name_flushed = name_flushed || (c.name == "fsync" && c.number != new_file);
    }
    if (!name_flushed) return "no flush of the new file's name before the copy";
    long old_flush = -1, folder_flush = -1;
    for (size_t i = static_cast<size_t>(last_copy); i < calls.size(); ++i)
      if (calls[i].name == "fsync")
        (old_flush < 0 ? old_flush : folder_flush) = static_cast<long>(i);
    if (old_flush < 0) return "no flush of the old file after its text was copied";
    if (folder_flush < 0) return "no flush of the folder after the copy";
    return "";
  }
  if (flush_after < 0) return "no flush of the folder after the rename";
  return "";
}

struct Scenario {
  std::string name;
  std::function<void(const ScratchDir&)> set_up;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // the file system's conditions
  int user = -1;                         // another user to run as
  std::vector<unsigned> groups;          // that user's groups
  bool needs_superuser = false;          // to give files to other users and run as them
};

constexpr int nobody = 65534;
constexpr int other_user = 65533;  // a member of the shared group, who is not the file's owner
constexpr gid_t shared_group = 100;

const std::string big_ledger = make_ledger(5 << 19, 3);  // 2.5 MiB: reads cross 1 MiB blocks
const std::string small_ledger = "=10.00\nrent -2.50\npay +100.00\n";

void plain_input(const ScratchDir& dir) {
  dir.write("in.txt", big_ledger);
}

void old_output(const ScratchDir& dir) {
  plain_input(dir);
  dir.write("out.txt", "the old ledger\n");
  chmod(dir.file("out.txt").c_str(), 0640);
}

void ledger_to_update(const ScratchDir& dir) {
  dir.write("book.txt", big_ledger);
}

void set_attribute(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

void acl_output(const ScratchDir& dir) {
  plain_input(dir);
  dir.write("out.txt", "the old ledger\n");
  chmod(dir.file("out.txt").c_str(), 0600);
  set_attribute(dir.file("out.txt"), "system.posix_acl_access", acl_for_user(nobody));
  set_attribute(dir.file("out.txt"), "user.ledger.year", "2010");
}

void linked_ledger(const ScratchDir& dir) {
  ledger_to_update(dir);
  ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("synced.txt").c_str()), 0);
}

void output_with_three_names(const ScratchDir& dir) {
  old_output(dir);
  ASSERT_EQ(link(dir.file("out.txt").c_str(), dir.file("second.txt").c_str()), 0);
  ASSERT_EQ(link(dir.file("out.txt").c_str(), dir.file("third.txt").c_str()), 0);
}

// A household ledger of one user, in a folder of their group, updated by another member.
void group_ledger(const ScratchDir& dir) {
  ledger_to_update(dir);
  ASSERT_EQ(chown(dir.path().c_str(), 0, shared_group), 0);
  chmod(dir.path().c_str(), 02775);
  ASSERT_EQ(chown(dir.file("book.txt").c_str(), nobody, shared_group), 0);
  chmod(dir.file("book.txt").c_str(), 0660);
}

// A shared sticky folder in which another user planted a link to a private file.
void planted_link(const ScratchDir& dir) {
  plain_input(dir);
  mkdir(dir.file("private").c_str(), 0700);
  dir.write("private/secret.txt", "private\n");
  mkdir(dir.file("shared").c_str(), 0777);
  chmod(dir.file("shared").c_str(), 01777);
  ASSERT_EQ(symlink("../private/secret.txt", dir.file("shared/out.txt").c_str()), 0);
  ASSERT_EQ(lchown(dir.file("shared/out.txt").c_str(), nobody, nobody), 0);
}

// A ledger that goes on after a Ctrl-Z, past a megabyte of line ends: every read past the
// Ctrl-Z, and the look at the output's name, comes before the refusal of an update in place.
const std::string ctrl_z_ledger = small_ledger + "\x1a" + [] {
  std::string ends;
  for (int i = 0; i < 600000; ++i) ends += "\r\n";
  return ends;
}() + "late +1.00\r\n";

void ctrl_z_ledger_to_update(const ScratchDir& dir) {
  dir.write("book.txt", ctrl_z_ledger);
}

const Scenario base_scenarios[] = {
    {"NewOutput", plain_input, {"in.txt", "out.txt"}, {}},
    {"ExistingOutput", old_output, {"in.txt", "out.txt"}, {}},
    {"InPlace", ledger_to_update, {"book.txt", "book.txt"}, {}},
    {"BalanceOnly", plain_input, {"in.txt", "-b"}, {}},
    {"ThroughLink",
     [](const ScratchDir& dir) {
       plain_input(dir);
       mkdir(dir.file("real").c_str(), 0755);
       dir.write("real/target.txt", "the old ledger\n");
       ASSERT_EQ(symlink("real/target.txt", dir.file("link.txt").c_str()), 0);
     },
     {"in.txt", "link.txt"},
     {}},
    {"SmallInPlaceWithReport",
     [](const ScratchDir& dir) { dir.write("checkbook.txt", small_ledger); },
     {"checkbook.txt", "checkbook.txt", "-b"},
     {}},
    {"NoUnnamedFiles", old_output, {"in.txt", "out.txt"}, {"MIVO_FAULT_NO_TMPFILE=1"}},
    {"NoNewFiles", old_output, {"in.txt", "out.txt"}, {"MIVO_FAULT_NO_NEW_FILES=1"}},
    {"Subfolder",
     [](const ScratchDir& dir) {
       plain_input(dir);
       mkdir(dir.file("household-records").c_str(), 0755);
       dir.write("household-records/ledger-2026.txt", "the old ledger\n");
     },
     {"in.txt", "household-records/ledger-2026.txt", "-b"},
     {}},
    {"InPlaceNoNewFiles",
     ledger_to_update,
     {"book.txt", "book.txt"},
     {"MIVO_FAULT_NO_NEW_FILES=1"}},
    {"AclOutput", acl_output, {"in.txt", "out.txt"}, {}},
    {"TwoNamesInPlace", linked_ledger, {"book.txt", "book.txt"}, {}},
    {"ThreeNamesOutput", output_with_three_names, {"in.txt", "out.txt"}, {}},
    {"GroupShared", group_ledger, {"book.txt", "book.txt"}, {}, other_user, {shared_group}, true},
    {"SharedFolderLink", planted_link, {"in.txt", "shared/out.txt"}, {}, -1, {}, true},
    {"CtrlZInPlace", ctrl_z_ledger_to_update, {"book.txt", "book.txt", "-b"}, {}},
    {"CtrlZInPlaceNamedFile",
     ctrl_z_ledger_to_update,
     {"book.txt", "book.txt"},
     {"MIVO_FAULT_NO_TMPFILE=1"}},
    {"CtrlZSecondName",
     [](const ScratchDir& dir) {
       ctrl_z_ledger_to_update(dir);
       ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("second.txt").c_str()), 0);
     },
     {"book.txt", "second.txt"},
     {}},
    {"CtrlZThroughLink",
     [](const ScratchDir& dir) {
       ctrl_z_ledger_to_update(dir);
       ASSERT_EQ(symlink("book.txt", dir.file("second.txt").c_str()), 0);
     },
     {"book.txt", "second.txt"},
     {}},
};

// Every scenario, and again each on a kernel that refuses to link a descriptor to a name, as
// kernels before 6.10 do for users without the privilege: the new file gets its name through
// /proc/self/fd then, and every run must end exactly as it does without that condition.
const std::string old_kernel_condition = "MIVO_FAULT_NO_EMPTY_PATH_LINK=1";

// File systems that cannot exchange two names in one step (FUSE, NFS and SMB mounts), and file
// systems without extended attributes.
const std::string no_exchange_condition = "MIVO_FAULT_NO_EXCHANGE=1";
const std::string no_xattr_condition = "MIVO_FAULT_NO_XATTR=1";
#if defined(MIVO_PORTABLE)
constexpr bool exchange_built = false;  // the portable build exchanges no names
#else
constexpr bool exchange_built = true;
#endif

std::vector<Scenario> all_scenarios() {
  std::vector<Scenario> all(std::begin(base_scenarios), std::end(base_scenarios));
#if !defined(MIVO_PORTABLE)
  for (const Scenario& base : base_scenarios) {
    Scenario old_kernel = base;
    old_kernel.name = base.name + std::string("OldKernel");
    old_kernel.environment.push_back(old_kernel_condition);
    all.push_back(old_kernel);
    // The exchange is made only to update a ledger in place.
    if (base.args[0] == base.args[1]) {
      Scenario no_exchange = base;
      no_exchange.name = base.name + std::string("NoExchange");
      no_exchange.environment.push_back(no_exchange_condition);
      all.push_back(no_exchange);
    }
  }
#endif
  // A file system without extended attributes holds no ACL or attribute to carry over.
  for (const Scenario& base : base_scenarios) {
    if (base.name != "ExistingOutput" && base.name != "InPlace") continue;
    Scenario no_xattr = base;
    no_xattr.name = base.name + std::string("NoXattr");
    no_xattr.environment.push_back(no_xattr_condition);
    all.push_back(no_xattr);
  }
  return all;
}
const std::vector<Scenario> scenarios = all_scenarios();

struct Outcome {
  RunResult result;
  Snapshot before, after;
  std::vector<Call> calls;
};

mode_t stat_mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs the scenario in a fresh folder, with the fault `kind` at call `at` (0 for none).
Outcome run_scenario(const Scenario& scenario, uint64_t at, const std::string& kind) {
  ScratchDir dir, traces;
  scenario.set_up(dir);
  Outcome outcome;
  outcome.before = snapshot(dir.path());
  RunOptions options;
  options.time_limit = 30;
  options.user = scenario.user;
  options.groups = scenario.groups;
  if (scenario.user >= 0) {
    chmod(traces.path().c_str(), 0777);
    if ((stat_mode(dir.path()) & S_IRWXO) == 0) chmod(dir.path().c_str(), 0755);
  }
  options.environment = scenario.environment;
  options.environment.push_back(std::string("LD_PRELOAD=") + MIVO_FAULT_LIBRARY);
  options.environment.push_back("MIVO_FAULT_TRACE=" + traces.file("trace"));
  options.environment.push_back("MIVO_FAULT_AT=" + std::to_string(at));
  options.environment.push_back("MIVO_FAULT_KIND=" + kind);
  outcome.result = run_program(dir.path(), scenario.args, options);
  outcome.after = snapshot(dir.path());
  outcome.calls = read_trace(traces.file("trace"));
  return outcome;
}

// After a copy into the old file failed: the named file holds the new text of a run without
// faults, and every other entry is as it was before or as the run without faults left it.
std::string kept_copy_fault(const Outcome& clean, const Outcome& run, const std::string& kept) {
  std::string new_text;
  for (const auto& [name, entry] : clean.after) {
    auto old = clean.before.find(name);
    if (old != clean.before.end() && old->second.bytes != entry.bytes) new_text = entry.bytes;
  }
  auto it = run.after.find(kept);
  if (it == run.after.end()) return "the file the message names is missing";
  if (it->second.bytes != new_text) return "the file the message names lacks the new text";
  for (const auto& [name, entry] : run.after) {
    if (name == kept) continue;
    auto before = run.before.find(name);
    if (before == run.before.end()) return "after a failed copy " + name + " is new";
    // The output, under each of its names, may hold part of its new text; it is still the
    // same file.
    bool output = clean.after.at(name).bytes != before->second.bytes;
    if (before->second.meta != entry.meta || (!output && before->second.bytes != entry.bytes))
      return "after a failed copy " + name + " changed";
  }
  if (run.after.size() != run.before.size() + 1) return "after a failed copy a file is missing";
  return "";
}

void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EveryFailingCallKeepsThePromise) {
  const Scenario& scenario = GetParam();
  if (scenario.needs_superuser && geteuid() != 0)
    GTEST_SKIP() << "needs the superuser, to give files to other users and run as them";
  const Outcome clean = run_scenario(scenario, 0, "");
  const RunResult& expected = clean.result;
  ASSERT_TRUE(expected.status == 0 || expected.status == 3) << expected.err;
  if (scenario.name.rfind("CtrlZ", 0) == 0) {
    ASSERT_EQ(expected.status, 3);
    ASSERT_EQ(expected.err,
              "book.txt has text after a Ctrl-Z on line 4; mivo reads no further. "
              "Remove the Ctrl-Z and run again.");
    // Refused before anything is made or written, so that no failure of the disk can take the
    // refusal's place and no clean-up can leave a file behind.
    for (const Call& call : clean.calls) {
      const bool makes = (call.name == "open" || call.name == "openat") &&
                         ((call.number & O_CREAT) != 0 || (call.number & O_TMPFILE) == O_TMPFILE);
      EXPECT_FALSE(makes) << "a file was made: " << call.detail;
      EXPECT_FALSE(call.name == "write" && call.number > STDERR_FILENO) << "a file was written";
    }
  }
  ASSERT_FALSE(clean.calls.empty()) << "the fault library traced no call";
  bool writes_file = expected.status == 0 && scenario.args[1] != "-b";
  if (writes_file) {
    EXPECT_EQ(order_fault(clean.calls), "");
    // A new file beside an existing one is made owner-only; it gets the old file's owner,
    // group, ACL and mode before any text goes in.
    const bool replaces_existing = clean.before.size() == clean.after.size();
    for (const Call& call : clean.calls)
      if (call.mode != -1 && replaces_existing) {
        EXPECT_EQ(call.mode, 0600) << call.detail;
      }
  }
  std::vector<std::string> messages = promised_messages(scenario.args, false);
  // A refused update (text after a Ctrl-Z) may end with its own message, never with success.
  if (expected.status == 3) messages.push_back(expected.err);

  const std::regex kept_form("couldn't write (.+); its whole new text is in (.+)\\.");
  std::smatch kept;
  std::vector<std::string> broken;
  int runs = 0;
  for (size_t i = 0; i < clean.calls.size(); ++i) {
    for (const std::string& kind : faults_for(clean.calls[i])) {
      ++runs;
      const uint64_t at = i + 1;
      const Outcome run = run_scenario(scenario, at, kind);
      const RunResult& r = run.result;
      std::string where = "call " + std::to_string(at) + " " + clean.calls[i].name + " " +
                          clean.calls[i].detail + " " + kind + ": ";
      auto fail = [&](const std::string& why) {
        broken.push_back(where + why + " (status " + std::to_string(r.status) + ", \"" + r.err +
                         "\")");
      };
      if (run.calls.size() < at || !run.calls[at - 1].faulted ||
          run.calls[at - 1].name != clean.calls[i].name) {
        fail("the run did not make the same calls");
      } else if (is_soft(kind)) {
        if (r.status != expected.status || r.out != expected.out || r.err != expected.err)
          fail("a soft fault changed the result");
        else if (run.after != clean.after)
          fail("a soft fault changed the files:" + differences(clean.after, run.after));
      } else if (r.status == 0) {
        if (expected.status != 0)
          fail("a refused run succeeded");
        else if (must_fail(clean.calls, i))
          fail("the failure was not reported");
        else if (r.out != expected.out || !r.err.empty())
          fail("success with other output");
        else if (run.after != clean.after)
          fail("success with other files:" + differences(clean.after, run.after));
        else if (writes_file && !order_fault(run.calls).empty())
          fail(order_fault(run.calls));
      } else if (r.status == 3 && std::regex_match(r.err, kept, kept_form)) {
        // Copying into the old file failed part way: the one failure that may leave the
        // output changed, and then the file it names holds the whole new text.
        std::string why = kept_copy_fault(clean, run, "/" + kept[2].str());
        if (!why.empty()) fail(why);
      } else if (kind == "ENOMEM" && r.err != "ran out of memory.") {
        fail("a failed allocation was not told as running out of memory");
      } else if (r.status == 3 || r.status == 7) {
        bool known = false;
        for (const std::string& message : messages) known = known || r.err == message;
        if (!known || (r.status == 7) != (r.err == "ran out of memory."))
          fail("not one of the fixed messages");
        else if (!r.out.empty() && r.out != expected.out)
          fail("other text on standard output");
        else if (run.after != run.before)
          fail("a failed run changed the files:" + differences(run.before, run.after));
      } else {
        fail("the process did not end by itself with 0, 3 or 7");
      }
    }
  }
  EXPECT_TRUE(broken.empty()) << broken_report(broken, runs);
  RecordProperty("runs", runs);
}

// Where the file system makes no unnamed files, the new file is a hidden one named after the
// output, beside it; a name that is taken is passed over for the next.
TEST(NamedFile, BesideTheOutput) {
  const Scenario& scenario = base_scenarios[6];
  ASSERT_EQ(scenario.name, "NoUnnamedFiles");
  const Outcome clean = run_scenario(scenario, 0, "");
  ASSERT_EQ(clean.result.status, 0);
  auto named_opens = [](const Outcome& outcome) {
    std::vector<std::pair<size_t, std::string>> opens;
    for (size_t i = 0; i < outcome.calls.size(); ++i)
      if (outcome.calls[i].name == "openat" && (outcome.calls[i].number & O_EXCL) != 0)
        opens.emplace_back(i, outcome.calls[i].detail);
    return opens;
  };
  auto first = named_opens(clean);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(std::regex_match(first[0].second, std::regex(R"(\.out\.txt\.mivo-[0-9]+-0)")))
      << first[0].second;

  const Outcome taken = run_scenario(scenario, first[0].first + 1, "EEXIST");
  auto retried = named_opens(taken);
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_TRUE(std::regex_match(retried[1].second, std::regex(R"(\.out\.txt\.mivo-[0-9]+-1)")))
      << retried[1].second;
  EXPECT_EQ(taken.result.status, 0);
  EXPECT_EQ(taken.after, clean.after);
}

// Another program appends a line to the ledger, or saves a new file over its name, just
// before each call of an in-place run in turn. The run either takes the change into its
// result, or ends with "book.txt changed during the run." and the ledger exactly as the other
// program left it; the other program's change is never overwritten.
// A changed ledger that was put back under its name is made durable: the folder is flushed
// after the rename that put it back.
std::string put_back_fault(const std::vector<Call>& calls) {
  long renames = 0, last_rename = -1, last_flush = -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "renameat" && calls[i].detail == "book.txt") {
      ++renames;
      last_rename = static_cast<long>(i);
    }
    if (calls[i].name == "fsync") last_flush = static_cast<long>(i);
  }
  return renames >= 2 && last_flush < last_rename ? "no flush of the folder after the put-back"
                                                  : "";
}

TEST(ChangingLedger, IsNeverOverwritten) {
  const std::string appended = "appended meanwhile +1.00\n", saved = "saved meanwhile +5.00\n";
  struct Shape {
    const char* name;
    std::vector<std::string> condition;
    bool second_name;  // the ledger has a second name, so its new text is copied into it
  };
  std::vector<Shape> shapes = {{"one name", {}, false}};
#if !defined(MIVO_PORTABLE)
  shapes.push_back({"one name, no exchange", {no_exchange_condition}, false});
  // Only Linux gives the lease that makes another program wait while the text is copied.
  shapes.push_back({"a second name", {}, true});
#endif
  for (const Shape& shape : shapes)
    for (const std::string& ledger : {big_ledger, small_ledger}) {
      SCOPED_TRACE(shape.name);
      auto in_place = [&shape](const std::string& text) {
        return Scenario{
            "InPlace",
            [text, &shape](const ScratchDir& dir) {
              dir.write("book.txt", text);
              if (shape.second_name) {
                ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("synced.txt").c_str()), 0);
              }
            },
            {"book.txt", "book.txt", "-b"},
            shape.condition};
      };
      const Outcome clean = run_scenario(in_place(ledger), 0, "");
      ASSERT_EQ(clean.result.status, 0) << clean.result.err;
      auto result_of = [&](const std::string& text) {
        return run_scenario(in_place(text), 0, "").after.at("/book.txt").bytes;
      };
      const std::string annotated = clean.after.at("/book.txt").bytes;
      const std::map<std::string, std::vector<std::string>> accepted = {
          // Read with the rest, or appended to the new text once it is in place.
          {"append", {result_of(ledger + appended), annotated + appended}},
          // Saved before the run read it, or over the new text once it is in place.
          {"replace", {result_of(saved), saved}}};
      const std::map<std::string, std::string> left_by_other = {{"append", ledger + appended},
                                                                {"replace", saved}};
      // A file saved over one name of a file with two is another matter: the update refuses it.
      const std::vector<std::string> actions = shape.second_name
                                                   ? std::vector<std::string>{"append"}
                                                   : std::vector<std::string>{"append", "replace"};
      int changed = 0;
      for (size_t at = 1; at <= clean.calls.size(); ++at) {
        for (const std::string& action : actions) {
          Scenario scenario = in_place(ledger);
          scenario.environment.push_back("MIVO_FAULT_ACTION=" + action);
          scenario.environment.emplace_back("MIVO_FAULT_ACTION_PATH=book.txt");
          const Outcome run = run_scenario(scenario, at, "");
          const RunResult& r = run.result;
          std::string where = "call " + std::to_string(at) + " " + clean.calls[at - 1].name + " " +
                              action + ": status " + std::to_string(r.status) + " \"" + r.err +
                              "\"";
          ASSERT_EQ(run.after.size(), shape.second_name ? 2u : 1u)
              << where << differences(clean.after, run.after);
          const std::string& book = run.after.at("/book.txt").bytes;
          if (shape.second_name) {
            EXPECT_EQ(run.after.at("/synced.txt").bytes, book) << where << ": names split";
          }
          // Without a way to exchange two names in one step, a file saved over the ledger's
          // name between the last check and the rename (a few microseconds) is not seen.
          const bool exchanges = exchange_built && shape.condition.empty();
          if (!exchanges && action == "replace" && clean.calls[at - 1].name == "renameat") continue;
          if (r.status == 0) {
            const auto& fine = accepted.at(action);
            EXPECT_TRUE(std::find(fine.begin(), fine.end(), book) != fine.end())
                << where << ": the change was lost";
          } else {
            ++changed;
            EXPECT_EQ(r.status, 3) << where;
            EXPECT_EQ(r.err, "book.txt changed during the run.") << where;
            EXPECT_EQ(book, left_by_other.at(action)) << where;
            EXPECT_EQ(put_back_fault(run.calls), "") << where;
          }
        }
      }
      EXPECT_GT(changed, 0) << "no run found the change";
    }
}

// A ledger that ends with a Ctrl-Z gains a line after it from another program, just before each
// call of an update in place in turn: the lines after the Ctrl-Z are never lost. The run refuses
// the update for them, or ends with "book.txt changed during the run.", the ledger as the other
// program left it either way; or the line came after the new text was in place.
TEST(ChangingLedger, TextGainedAfterACtrlZIsNeverLost) {
  const std::string ledger = small_ledger + "\x1a";
  const std::string appended = ledger + "appended meanwhile +1.00\n";
  auto in_place = [&ledger](std::vector<std::string> environment) {
    return Scenario{"InPlace",
                    [&ledger](const ScratchDir& dir) { dir.write("book.txt", ledger); },
                    {"book.txt", "book.txt", "-b"},
                    std::move(environment)};
  };
  const Outcome clean = run_scenario(in_place({}), 0, "");
  ASSERT_EQ(clean.result.status, 0) << clean.result.err;
  const std::string annotated = clean.after.at("/book.txt").bytes;
  const std::string refusal =
      "book.txt has text after a Ctrl-Z on line 4; mivo reads no further. "
      "Remove the Ctrl-Z and run again.";
  int refused = 0;
  for (size_t at = 1; at <= clean.calls.size(); ++at) {
    const Outcome run = run_scenario(
        in_place({"MIVO_FAULT_ACTION=append", "MIVO_FAULT_ACTION_PATH=book.txt"}), at, "");
    const RunResult& r = run.result;
    const std::string where = "call " + std::to_string(at) + " " + clean.calls[at - 1].name +
                              ": status " + std::to_string(r.status) + " \"" + r.err + "\"";
    ASSERT_EQ(run.after.size(), 1u) << where << differences(clean.after, run.after);
    const std::string& book = run.after.at("/book.txt").bytes;
    if (r.status == 0) {
      EXPECT_EQ(book, annotated + "appended meanwhile +1.00\n") << where << ": the line was lost";
      continue;
    }
    EXPECT_EQ(r.status, 3) << where;
    EXPECT_TRUE(r.err == refusal || r.err == "book.txt changed during the run.") << where;
    EXPECT_EQ(book, appended) << where;
    refused += r.err == refusal ? 1 : 0;
  }
  EXPECT_GT(refused, 0) << "no run read the line after the Ctrl-Z";
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where names cannot be exchanged, or the file system has no extended attributes, a ledger
// with one name is still replaced by its new file, not updated through the file itself.
TEST(FileSystemConditions, OneNameIsReplaced) {
  std::vector<std::string> conditions = {no_xattr_condition};
#if !defined(MIVO_PORTABLE)
  conditions.push_back(no_exchange_condition);
#endif
  for (const std::string& condition : conditions) {
    for (const Scenario& base : base_scenarios) {
      if (base.name != "ExistingOutput" && base.name != "InPlace") continue;
      ScratchDir dir;
      base.set_up(dir);
      const std::string output = dir.file(base.args[1]);
      const ino_t before = inode_of(output);
      RunOptions options;
      options.environment = {"LD_PRELOAD=" + std::string(MIVO_FAULT_LIBRARY), condition};
      RunResult result = run_program(dir.path(), base.args, options);
      EXPECT_EQ(result.status, 0) << base.name << " " << condition << ": " << result.err;
      EXPECT_NE(inode_of(output), before) << base.name << " " << condition << ": copied into";
    }
  }
}

#if !defined(MIVO_PORTABLE)
// A kernel that refuses to link a descriptor changes nothing that a run leaves.
TEST(OldKernel, EndsAsANewOneDoes) {
  for (const Scenario& base : base_scenarios) {
    if (base.needs_superuser && geteuid() != 0) continue;
    Scenario old_kernel = base;
    old_kernel.environment.push_back(old_kernel_condition);
    const Outcome now = run_scenario(base, 0, ""), before = run_scenario(old_kernel, 0, "");
    EXPECT_EQ(before.result.status, now.result.status) << base.name;
    EXPECT_EQ(before.result.out, now.result.out) << base.name;
    EXPECT_EQ(before.result.err, now.result.err) << base.name;
    EXPECT_TRUE(before.after == now.after) << base.name << differences(now.after, before.after);
    bool named_through_proc = false;
    for (const Call& call : before.calls)
      named_through_proc =
          named_through_proc || (call.name == "linkat" && call.number == AT_SYMLINK_FOLLOW);
    EXPECT_EQ(named_through_proc,
              now.result.status == 0 && base.args[1] != "-b" && base.environment.empty())
        << base.name;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Runs, FaultInjection, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
