// The output file is replaced only by a complete result, and keeps what makes it the same file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

const std::string ledger = "=10.00\nrent -2.50\n";
const std::string annotated = "=10.00\r\nrent -2.50     |     7.50\r\n";

std::vector<std::string> args(std::vector<std::string> files) {
  files.push_back("-v16");
  return files;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SafeOutput, SameFileIsUpdatedInPlace) {
  ScratchDir dir;
  dir.write("book.txt", ledger);
  RunResult result = run_program(dir.path(), args({"book.txt", "book.txt", "-b"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Balance is 7.50\r\n");
  EXPECT_TRUE(same_text(annotated, dir.read("book.txt")));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"book.txt"});
}

// An output that cannot be replaced, such as a pipe, gets every line before the failing one.
TEST(SafeOutput, DirectOutputGetsTheLinesBeforeAFailure) {
  ScratchDir dir;
  dir.write("in.txt", "a +1.00\nb +2.00\nc +92233720368547758.07\nd\n");
  ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    int fd = open((dir.path() + "/pipe").c_str(), O_RDONLY);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    close(fd);
  });
  RunResult result = run_program(dir.path(), args({"in.txt", "pipe"}));
  reader.join();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "amount out of range on line 3.");
  const std::string pad(8, ' ');
  EXPECT_EQ(received, "a +1.00" + pad + "|     1.00\r\nb +2.00" + pad + "|     3.00\r\n");
}

TEST(SafeOutput, FailedRunLeavesTheOldOutput) {
  ScratchDir dir;
  dir.write("in.txt", "=92233720368547758.00\nok +0.07\ntoo much +0.01\n");
  dir.write("out.txt", "old contents\n");
  RunResult result = run_program(dir.path(), args({"in.txt", "out.txt"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "amount out of range on line 3.");
  EXPECT_TRUE(same_text("old contents\n", dir.read("out.txt")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));

  dir.write("in.txt", "a\nb\nc -92233720368547758.09\n");
  result = run_program(dir.path(), args({"in.txt", "new.txt"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "amount out of range on line 3.");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));
}

// A device that fails every write, or swallows every byte, named `name` in the folder: as the
// superuser a device of its own, made like the system's `device`, so that no fault in telling
// a device from a file could make mivo replace the system's; otherwise a link to the system's,
// which an ordinary user cannot replace.
bool make_device(const ScratchDir& dir, const std::string& name, const char* device) {
  struct stat st;
  if (stat(device, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (geteuid() == 0) return mknod(dir.file(name).c_str(), S_IFCHR | 0666, st.st_rdev) == 0;
  return symlink(device, dir.file(name).c_str()) == 0;
}

TEST(SafeOutput, WriteErrorIsReported) {
  ScratchDir dir;
  dir.write("in.txt", ledger);
  ASSERT_TRUE(make_device(dir, "full", "/dev/full"));
  RunResult result = run_program(dir.path(), args({"in.txt", "full"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't write full.");

  // A device is written as it is, not replaced.
  ASSERT_TRUE(make_device(dir, "null", "/dev/null"));
  result = run_program(dir.path(), args({"in.txt", "null", "-b"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Balance is 7.50\r\n");
  struct stat st;
  ASSERT_EQ(stat(dir.file("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // The report's own write error.
  RunOptions to_full;
  to_full.stdout_path = dir.file("full");
  result = run_program(dir.path(), {"in.txt", "-b"}, to_full);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't write standard output.");
}

TEST(SafeOutput, PermissionsAndLinksSurvive) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix modes and symbolic links";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  dir.write("kept.txt", "old\n");
  ASSERT_EQ(chmod(dir.file("kept.txt").c_str(), 0640), 0);
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  dir.write("real/target.txt", "old\n");
  ASSERT_EQ(symlink("real/target.txt", dir.file("link.txt").c_str()), 0);

  mode_t old_mask = umask(027);
  RunResult kept = run_program(dir.path(), args({"in.txt", "kept.txt"}));
  RunResult fresh = run_program(dir.path(), args({"in.txt", "fresh.txt"}));
  RunResult linked = run_program(dir.path(), args({"in.txt", "link.txt"}));
  umask(002);
  RunResult group = run_program(dir.path(), args({"in.txt", "group.txt"}));
  umask(0);
  RunResult open = run_program(dir.path(), args({"in.txt", "open.txt"}));
  umask(old_mask);

  EXPECT_EQ(kept.status, 0);
  EXPECT_TRUE(same_text(annotated, dir.read("kept.txt")));
  EXPECT_EQ(mode_of(dir.file("kept.txt")), 0640u);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(mode_of(dir.file("fresh.txt")), 0640u);  // 0666 less the umask
  EXPECT_EQ(group.status + open.status, 0);
  EXPECT_EQ(mode_of(dir.file("group.txt")), 0664u);
  EXPECT_EQ(mode_of(dir.file("open.txt")), 0666u);
  EXPECT_EQ(linked.status, 0);
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(same_text(annotated, dir.read("real/target.txt")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"fresh.txt", "group.txt", "in.txt", "kept.txt",
                                                  "link.txt", "open.txt", "real"}));
}

// Links are followed from wherever they stand to wherever they lead; a loop is refused.
TEST(SafeOutput, LinksAreFollowed) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no symbolic links";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  dir.write("top.txt", "old\n");
  dir.write("far.txt", "old\n");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../top.txt", dir.file("sub/up.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("far.txt").c_str(), dir.file("sub/absolute.txt").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);

  for (const char* link : {"sub/up.txt", "sub/absolute.txt"}) {
    EXPECT_EQ(run_program(dir.path(), args({"in.txt", link})).status, 0) << link;
    struct stat st;
    ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_TRUE(same_text(annotated, dir.read("top.txt")));
  EXPECT_TRUE(same_text(annotated, dir.read("far.txt")));

  RunResult loop = run_program(dir.path(), args({"in.txt", "loop-a"}));
  EXPECT_EQ(loop.status, 3);
  EXPECT_EQ(loop.err, "couldn't open loop-a for w.");
  EXPECT_EQ(dir.list(),
            (std::vector<std::string>{"far.txt", "in.txt", "loop-a", "loop-b", "sub", "top.txt"}));

  // A file in the root folder, whose folder's name is "/" alone.
  std::string root_file = "/mivo-link-test-" + std::to_string(getpid()) + ".txt";
  if (access("/", W_OK) != 0) GTEST_SKIP() << "the root folder cannot be written";
  write_file(root_file, "old\n");
  ASSERT_EQ(symlink(root_file.c_str(), dir.file("sub/root.txt").c_str()), 0);
  RunResult rooted = run_program(dir.path(), args({"in.txt", "sub/root.txt"}));
  std::string written = read_file(root_file);
  unlink(root_file.c_str());
  EXPECT_EQ(rooted.status, 0);
  EXPECT_EQ(written, annotated);
}

// When the superuser updates another user's ledger, the ledger stays that user's.
TEST(SafeOutput, OwnerIsKept) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix owners";
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  dir.write("theirs.txt", "old\n");
  ASSERT_EQ(chown(dir.file("theirs.txt").c_str(), 65534, 65534), 0);
  RunResult result = run_program(dir.path(), args({"in.txt", "theirs.txt"}));
  EXPECT_EQ(result.status, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_TRUE(same_text(annotated, dir.read("theirs.txt")));
}

// As a user who may not write the folder or the file, the cases a superuser never meets.
TEST(SafeOutput, WithoutWritePermission) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix users and modes";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  dir.write("locked.txt", "old\n");
  dir.write("open.txt", "old\n");
  ASSERT_EQ(chmod(dir.file("locked.txt").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.file("open.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.file("in.txt").c_str(), 0666), 0);
  // The build folder may be closed to other users; a copy of the program in the scratch
  // folder is not.
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  std::filesystem::copy_file(MIVO_BINARY, dir.file("bin/mivo"));
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // The superuser may write anything, so it runs the program as an unprivileged user.
  RunOptions as_nobody;
  as_nobody.user = geteuid() == 0 ? 65534 : -1;
  as_nobody.program = dir.file("bin/mivo");
  if (run_program(dir.path(), {}, as_nobody).status != 3)
    GTEST_SKIP() << "the scratch folder cannot be reached by an unprivileged user";

  // A file that may not be written.
  RunResult result = run_program(dir.path(), args({"in.txt", "locked.txt"}), as_nobody);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't open locked.txt for w.");
  EXPECT_TRUE(same_text("old\n", dir.read("locked.txt")));

  // A writable file in a folder that may not be written is not written in place either, where
  // a failure half way would leave it half written; nor is the input.
  for (const char* name : {"open.txt", "in.txt"}) {
    std::string before = dir.read(name);
    result = run_program(dir.path(), args({"in.txt", name}), as_nobody);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, std::string("couldn't open ") + name + " for w.");
    EXPECT_TRUE(same_text(before, dir.read(name)));
  }
  result = run_program(dir.path(), args({"in.txt", "new.txt"}), as_nobody);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't open new.txt for w.");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"bin", "in.txt", "locked.txt", "open.txt"}));
}

// A folder that may be written and searched but not listed (mode 0300) still holds the output:
// its ledger is updated in place, and a new output is made there.
TEST(SafeOutput, FolderThatMayNotBeListed) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix modes";
  ScratchDir dir;
  // The superuser may list any folder, so it runs the program as an unprivileged user, from a
  // copy in the scratch folder, which that user can reach.
  RunOptions as_user;
  as_user.user = geteuid() == 0 ? 65534 : -1;
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  std::filesystem::copy_file(MIVO_BINARY, dir.file("bin/mivo"));
  as_user.program = dir.file("bin/mivo");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("books").c_str(), 0700), 0);
  dir.write("books/book.txt", ledger);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.file("books").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(dir.file("books/book.txt").c_str(), 65534, 65534), 0);
  }
  if (run_program(dir.path(), {}, as_user).status != 3)
    GTEST_SKIP() << "the scratch folder cannot be reached by an unprivileged user";
  ASSERT_EQ(chmod(dir.file("books").c_str(), 0300), 0);

  RunResult in_place = run_program(dir.file("books"), args({"book.txt", "book.txt"}), as_user);
  RunResult new_output = run_program(dir.file("books"), args({"book.txt", "new.txt"}), as_user);
  ASSERT_EQ(chmod(dir.file("books").c_str(), 0700), 0);
  EXPECT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_EQ(new_output.status, 0) << new_output.err;
  EXPECT_TRUE(same_text(annotated, dir.read("books/book.txt")));
  EXPECT_TRUE(same_text(annotated, dir.read("books/new.txt")));
}

// A read-only output is refused and left as it was.
TEST(SafeOutput, ReadOnlyOutputIsLeftAlone) {
  if (!testing_windows_program() && geteuid() == 0)
    GTEST_SKIP() << "the superuser may write a read-only file";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  dir.write("locked.txt", "old\n");
  ASSERT_EQ(chmod(dir.file("locked.txt").c_str(), 0444), 0);
  RunResult result = run_program(dir.path(), args({"in.txt", "locked.txt"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't open locked.txt for w.");
  EXPECT_TRUE(same_text("old\n", dir.read("locked.txt")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "locked.txt"}));
}

// What `ls -l`, `stat`, `getfacl` and `getfattr` show of a file, except its size and times:
// owner, group, mode, link count and every extended attribute (the ACL among them).
std::string identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  std::string shown = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " mode " +
                      std::to_string(st.st_mode & 07777) + " links " + std::to_string(st.st_nlink);
  return shown + extended_attributes(path);
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How an update keeps a ledger the same file: a new file that is given everything the old one
// has replaces it, or, when a new file cannot be made the same, the old file gets the new text.
enum class Update { replaced, copied_into };

struct IdentityCase {
  const char* name;
  bool needs_superuser;
  Update how;
  // Prepares the ledger "book.txt" (and any other names) in the folder.
  void (*set_up)(const ScratchDir& dir);
  std::vector<std::string> args;
  std::vector<std::string> names;  // names that must show the new text, sharing one file
  RunOptions options;
};

void set_attribute(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

// After an update the ledger is the same file to everyone who uses it: only its text differs.
TEST(Identity, EverythingButTheTextIsKept) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix owners, ACLs or modes";
  RunOptions member;  // another member of the ledger's group, not its owner
  member.user = 65533;
  member.groups = {100};
  const IdentityCase cases[] = {
      {"owner kept by the superuser",
       true,
       Update::replaced,
       [](const ScratchDir& dir) {
         dir.write("book.txt", ledger);
         ASSERT_EQ(chown(dir.file("book.txt").c_str(), 65534, 100), 0);
         ASSERT_EQ(chmod(dir.file("book.txt").c_str(), 0640), 0);
       },
       {"book.txt", "book.txt"},
       {"book.txt"},
       {}},
      {"group-shared ledger updated by another member",
       true,
       Update::copied_into,
       [](const ScratchDir& dir) {
         ASSERT_EQ(chown(dir.path().c_str(), 0, 100), 0);
         ASSERT_EQ(chmod(dir.path().c_str(), 02775), 0);
         dir.write("book.txt", ledger);
         ASSERT_EQ(chown(dir.file("book.txt").c_str(), 65534, 100), 0);
         ASSERT_EQ(chmod(dir.file("book.txt").c_str(), 0660), 0);
       },
       {"book.txt", "book.txt"},
       {"book.txt"},
       member},
      {"ACL that gives the group nothing",
       false,
       Update::replaced,
       [](const ScratchDir& dir) {
         dir.write("book.txt", ledger);
         ASSERT_EQ(chmod(dir.file("book.txt").c_str(), 0600), 0);
         set_attribute(dir.file("book.txt"), "system.posix_acl_access", acl_for_user(65534));
       },
       {"book.txt", "book.txt"},
       {"book.txt"},
       {}},
      {"user attribute",
       false,
       Update::replaced,
       [](const ScratchDir& dir) {
         dir.write("book.txt", ledger);
         set_attribute(dir.file("book.txt"), "user.ledger.year", "2010");
       },
       {"book.txt", "book.txt"},
       {"book.txt"},
       {}},
      {"set-group-id bit and an owner",
       true,
       Update::replaced,
       [](const ScratchDir& dir) {
         dir.write("book.txt", ledger);
         ASSERT_EQ(chown(dir.file("book.txt").c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(dir.file("book.txt").c_str(), 02664), 0);
       },
       {"book.txt", "book.txt"},
       {"book.txt"},
       {}},
      {"two names, in place",
       false,
       Update::copied_into,
       [](const ScratchDir& dir) {
         dir.write("book.txt", ledger);
         ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("synced.txt").c_str()), 0);
       },
       {"book.txt", "book.txt"},
       {"book.txt", "synced.txt"},
       {}},
      {"three names, a separate output",
       false,
       Update::copied_into,
       [](const ScratchDir& dir) {
         dir.write("in.txt", ledger);
         dir.write("book.txt", "old\n");
         ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("second.txt").c_str()), 0);
         ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("third.txt").c_str()), 0);
       },
       {"in.txt", "book.txt"},
       {"book.txt", "second.txt", "third.txt"},
       {}},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_superuser && geteuid() != 0) {
      std::printf("skipped \"%s\": needs the superuser to give files to other users\n", c.name);
      continue;
    }
    ScratchDir dir;
    c.set_up(dir);
    std::vector<std::string> before;
    for (const std::string& name : c.names) before.push_back(identity(dir.file(name)));
    const std::vector<std::string> listed = dir.list();
    const ino_t old_inode = inode_of(dir.file(c.names[0]));
    RunResult result = run_program(dir.path(), args(c.args), c.options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(inode_of(dir.file(c.names[0])) == old_inode, c.how == Update::copied_into)
        << "the ledger was " << (c.how == Update::replaced ? "copied into" : "replaced");
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(identity(dir.file(c.names[i])), before[i]) << c.names[i];
      EXPECT_EQ(dir.read(c.names[i]), annotated) << c.names[i];
      EXPECT_EQ(inode_of(dir.file(c.names[i])), inode_of(dir.file(c.names[0]))) << c.names[i];
    }
    EXPECT_EQ(dir.list(), listed);
  }
}

// While the new text is written, the new file already has the old one's mode: the ledger
// cannot be read by anyone whom the old file did not let read it. (That it is made owner-only,
// before it has that mode, the fault-injection trace shows.)
TEST(Identity, NewFileHasTheOldModeWhileWritten) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix modes";
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
  dir.write("out.txt", "old\n");
  ASSERT_EQ(chmod(dir.file("out.txt").c_str(), 0640), 0);
  const ino_t old = inode_of(dir.file("out.txt"));
  int pid = start_program(dir.path(), {"in.fifo", "out.txt"});
  int writer = open(dir.file("in.fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // Past the output's buffer, so that the new file is made and written.
  const std::string lines = make_ledger(3 << 19, 2);
  ASSERT_EQ(write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // The run waits for more input with its new file open; every regular file it holds but the
  // old output is looked at.
  mode_t seen = 0;
  int found = 0;
  for (int tries = 0; tries < 500 && found == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ignored;
    for (auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
      // Only the program's own files in the folder, not those a child inherits before exec.
      struct stat st;
      std::string name = std::filesystem::read_symlink(fd.path(), ignored).string();
      if (name.rfind(dir.path() + "/", 0) == 0 && stat(fd.path().c_str(), &st) == 0 &&
          S_ISREG(st.st_mode) && st.st_ino != old) {
        seen |= st.st_mode & 0777;
        ++found;
      }
    }
  }
  close(writer);
  EXPECT_EQ(wait_program(pid), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(seen, 0640u);
  EXPECT_EQ(mode_of(dir.file("out.txt")), 0640u);
}

// In a folder that everyone may write and that has the sticky bit, a link or a file that
// another user put there is neither followed nor written, even by the superuser.
TEST(SharedFolder, PlantedLinksAndFilesAreRefused) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no sticky folders";
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to plant files as another user";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  ASSERT_EQ(mkdir(dir.file("private").c_str(), 0700), 0);
  dir.write("private/secret.txt", "private\n");
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
  auto plant = [&](const std::string& name, uid_t owner, bool as_link) {
    std::string path = dir.file("shared/" + name);
    if (as_link)
      ASSERT_EQ(symlink("../private/secret.txt", path.c_str()), 0);
    else
      dir.write("shared/" + name, "planted\n");
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    if (!as_link) {
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
  };
  plant("link.txt", 65534, true);
  plant("file.txt", 65534, false);
  for (const char* name : {"shared/link.txt", "shared/file.txt"}) {
    RunResult result = run_program(dir.path(), args({"in.txt", name}));
    EXPECT_EQ(result.status, 3) << name;
    EXPECT_EQ(result.err, std::string("couldn't open ") + name + " for w.");
  }
  EXPECT_TRUE(same_text("private\n", dir.read("private/secret.txt")));
  EXPECT_TRUE(same_text("planted\n", dir.read("shared/file.txt")));

  // The runner's own, and the folder's owner's, are used as anywhere else.
  ASSERT_EQ(chown(dir.file("shared").c_str(), 65534, 65534), 0);
  plant("own-link.txt", 0, true);
  plant("owners-link.txt", 65534, true);
  for (const char* name : {"shared/own-link.txt", "shared/owners-link.txt"}) {
    dir.write("private/secret.txt", "private\n");
    RunResult result = run_program(dir.path(), args({"in.txt", name}));
    EXPECT_EQ(result.status, 0) << name << result.err;
    EXPECT_EQ(dir.read("private/secret.txt"), annotated) << name;
  }
  RunResult result = run_program(dir.path(), args({"in.txt", "shared/file.txt"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(same_text(annotated, dir.read("shared/file.txt")));
}

// A link whose target fills the buffer that reads it is followed whole, never cut.
TEST(SafeOutput, LongLinkTargetIsFollowedWhole) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no symbolic links";
  ScratchDir dir;
  dir.write("in.txt", ledger);
  dir.write("far.txt", "old\n");
  // Slashes repeated in a name change nothing, and fill the target to the longest there is.
  const std::string tail = "/far.txt";
  std::string target = dir.path() + std::string(4095 - dir.path().size() - tail.size(), '/') + tail;
  ASSERT_EQ(target.size(), 4095u);
  ASSERT_EQ(symlink(target.c_str(), dir.file("link.txt").c_str()), 0);
  RunResult result = run_program(dir.path(), args({"in.txt", "link.txt"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(same_text(annotated, dir.read("far.txt")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"far.txt", "in.txt", "link.txt"}));
}

}  // namespace
