// The output file is replaced only by a complete result, and keeps what makes it the same file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <string>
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
  EXPECT_EQ(dir.read("book.txt"), annotated);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"book.txt"});
}

TEST(SafeOutput, FailedRunLeavesTheOldOutput) {
  ScratchDir dir;
  dir.write("in.txt", "=92233720368547758.00\nok +0.07\ntoo much +0.01\n");
  dir.write("out.txt", "old contents\n");
  RunResult result = run_program(dir.path(), args({"in.txt", "out.txt"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "amount out of range on line 3.");
  EXPECT_EQ(dir.read("out.txt"), "old contents\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));

  dir.write("in.txt", "a\nb\nc -92233720368547758.09\n");
  result = run_program(dir.path(), args({"in.txt", "new.txt"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "amount out of range on line 3.");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));
}

TEST(SafeOutput, WriteErrorIsReported) {
  ScratchDir dir;
  dir.write("in.txt", ledger);
  ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
  RunResult result = run_program(dir.path(), args({"in.txt", "full"}));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't write full.");

  // A device is written as it is, not replaced.
  ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
  result = run_program(dir.path(), args({"in.txt", "null", "-b"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Balance is 7.50\r\n");
  struct stat st;
  ASSERT_EQ(lstat(dir.file("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The report's own write error.
  RunOptions to_full;
  to_full.stdout_path = "/dev/full";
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
  EXPECT_EQ(dir.read("kept.txt"), annotated);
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
  EXPECT_EQ(dir.read("real/target.txt"), annotated);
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
  EXPECT_EQ(dir.read("top.txt"), annotated);
  EXPECT_EQ(dir.read("far.txt"), annotated);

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
  EXPECT_EQ(dir.read("theirs.txt"), annotated);
}

// As a user who may not write the folder or the file, the cases a superuser never meets.
TEST(SafeOutput, WithoutWritePermission) {
  if (testing_windows_program()) GTEST_SKIP() << "Windows has no Unix users and modes";
  if (geteuid() != 0) GTEST_SKIP() << "needs to switch to an unprivileged user";
  const int nobody = 65534;
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  dir.write("in.txt", ledger);
  dir.write("locked.txt", "old\n");
  dir.write("open.txt", "old\n");
  ASSERT_EQ(chmod(dir.file("open.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.file("in.txt").c_str(), 0666), 0);
  // The build folder may be closed to other users; a copy of the program in the scratch
  // folder is not.
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  std::filesystem::copy_file(MIVO_BINARY, dir.file("bin/mivo"));
  RunOptions as_nobody;
  as_nobody.user = nobody;
  as_nobody.program = dir.file("bin/mivo");
  if (run_program(dir.path(), {}, as_nobody).status != 3)
    GTEST_SKIP() << "the scratch folder cannot be reached by an unprivileged user";

  // A file that may not be written.
  RunResult result = run_program(dir.path(), args({"in.txt", "locked.txt"}), as_nobody);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't open locked.txt for w.");
  EXPECT_EQ(dir.read("locked.txt"), "old\n");

  // A writable file in a folder that may not be written is not written in place either, where
  // a failure half way would leave it half written; nor is the input.
  for (const char* name : {"open.txt", "in.txt"}) {
    std::string before = dir.read(name);
    result = run_program(dir.path(), args({"in.txt", name}), as_nobody);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, std::string("couldn't open ") + name + " for w.");
    EXPECT_EQ(dir.read(name), before);
  }
  result = run_program(dir.path(), args({"in.txt", "new.txt"}), as_nobody);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "couldn't open new.txt for w.");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"bin", "in.txt", "locked.txt", "open.txt"}));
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
  EXPECT_EQ(dir.read("locked.txt"), "old\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "locked.txt"}));
}

}  // namespace
