// Runs that are killed, starved of memory or raced leave the user's files whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// Each test runs the program as a child process in a scratch folder of its own and compares the
// files left there with the text expected. The kill test holds the child in the middle of its pass
// with a FIFO, and counts the entries of its /proc fd folder to learn when the new output is open.
// That count is 0 when the folder cannot be read, as the error code overloads end the loop instead
// of throwing.
size_t open_descriptors(int pid) {
  std::error_code ignored;
  size_t count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

TEST(Faults, KilledMidwayLeavesTheOutputAsItWas) {
#if defined(MIVO_PORTABLE)
  const bool without_unnamed_files = true;
#else
  const bool without_unnamed_files = false;
#endif
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
  dir.write("out.txt", "the old ledger\n");
  int pid = start_program(dir.path(), {"in.fifo", "out.txt"});
  int writer = open(dir.file("in.fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // Past the output's buffer, so that the new file is made and written.
  std::string lines = make_ledger(3 << 19, 1);
  ASSERT_EQ(write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // Standard input, output and error, the input, the output's folder, the old output and the
  // new one: the pass is under way.
  for (int i = 0; i < 500 && open_descriptors(pid) < 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(open_descriptors(pid), 7u);
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_program(pid), 128 + SIGKILL);
  close(writer);
  EXPECT_TRUE(same_text("the old ledger\n", dir.read("out.txt")));
  std::vector<std::string> left = dir.list();
  // Windows closes a killed program's files before its end is reported; Wine's server does
  // it a moment after, so the new file marked for removal may still be listed for a while.
  for (int i = 0; i < 500 && testing_windows_program() && left.size() > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = dir.list();
  }
  if (without_unnamed_files) {
    // The hidden new file stays behind; nothing else does.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".out.txt.mivo-", 0), 0u) << left[0];
    left.erase(left.begin());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"in.fifo", "out.txt"}));
}

TEST(Faults, OutOfMemoryLeavesTheOutputAsItWas) {
#if defined(MIVO_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  const char* emulator = getenv("MIVO_EMULATOR");
  if (emulator != nullptr && *emulator != '\0')
    GTEST_SKIP() << "an emulator (Wine, qemu) cannot start under an address-space limit";
  ScratchDir dir;
  dir.write("in.txt", "=1.00\n" + std::string(48 << 20, 'x') + " -1.00\n");
  dir.write("out.txt", "the old ledger\n");
  RunOptions limited;
  limited.memory_limit = 40 << 20;
  RunResult result = run_program(dir.path(), {"in.txt", "out.txt"}, limited);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.err, "ran out of memory.");
  EXPECT_TRUE(same_text("the old ledger\n", dir.read("out.txt")));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));
}

TEST(Faults, InPlaceUpdateMatchesANewFile) {
  ScratchDir dir;
  std::string ledger = make_ledger(6 << 20, 2);
  dir.write("book.txt", ledger);
  dir.write("copy.txt", ledger);
  RunResult to_new = run_program(dir.path(), {"copy.txt", "new.txt", "-b"});
  RunResult in_place = run_program(dir.path(), {"book.txt", "book.txt", "-b"});
  EXPECT_EQ(to_new.status, 0);
  EXPECT_EQ(in_place.status, 0);
  EXPECT_EQ(in_place.out, to_new.out);
  std::string annotated = dir.read("new.txt");
  EXPECT_GT(annotated.size(), ledger.size());
  // EXPECT_EQ would print both texts, megabytes long, on a mismatch.
  EXPECT_TRUE(dir.read("book.txt") == annotated);
}

TEST(Faults, ConcurrentRunsLeaveOneWholeResult) {
  ScratchDir dir;
  const int runs = 4;
  std::vector<std::string> results;
  for (int i = 0; i < runs; ++i) {
    std::string name = "in" + std::to_string(i) + ".txt";
    // A different seed for each run keeps the results distinct, so that exactly one can match in
    // the end.
    dir.write(name, make_ledger(3 << 20, 10 + i));
    ASSERT_EQ(run_program(dir.path(), {name, "expected" + std::to_string(i) + ".txt"}).status, 0);
    results.push_back(dir.read("expected" + std::to_string(i) + ".txt"));
  }
  std::vector<int> pids;
  for (int i = 0; i < runs; ++i)
    pids.push_back(start_program(dir.path(), {"in" + std::to_string(i) + ".txt", "shared.txt"}));
  for (int pid : pids) EXPECT_EQ(wait_program(pid), 0);
  std::string shared = dir.read("shared.txt");
  int matches = 0;
  for (const std::string& result : results) matches += shared == result;
  EXPECT_EQ(matches, 1);
  // Four inputs, four expected outputs and shared.txt make 9; a leftover temporary file would
  // raise the count.
  EXPECT_EQ(dir.list().size(), static_cast<size_t>(2 * runs + 1));
}

}  // namespace
