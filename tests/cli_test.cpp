// End-to-end runs of the built program: arguments, statuses, messages and files left behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string ledger = "=10.00\nrent -2.50\n";
const std::string annotated = "=10.00\r\nrent -2.50" + std::string(69, ' ') + "|     7.50\r\n";
const std::string annotated_at_16 = "=10.00\r\nrent -2.50     |     7.50\r\n";
const std::string report = "Balance is 7.50\r\n";

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> files;  // the folder afterwards, besides in.txt
  std::string written = "";        // what out.txt holds, when it is listed
};

TEST(CommandLine, Table) {
  const std::string usage = usage_bytes;
  const CliCase cases[] = {
      // the accepted forms
      {"in and out", {"in.txt", "out.txt"}, 0, "", "", {"out.txt"}, annotated},
      {"in, out and -b", {"-b", "in.txt", "out.txt"}, 0, report, "", {"out.txt"}, annotated},
      {"-b alone writes no file", {"in.txt", "-b"}, 0, report, "", {}},
      {"-bx is -b", {"in.txt", "-bx"}, 0, report, "", {}},
      {"-- alone is ignored", {"in.txt", "-", "out.txt"}, 0, "", "", {"out.txt"}, annotated},
      {"-*", {"-*", "in.txt", "out.txt"}, 0, "", "", {"out.txt"}, "=10.00\r\nrent -2.50\r\n"},
      {"-v16", {"in.txt", "out.txt", "-v16"}, 0, "", "", {"out.txt"}, annotated_at_16},
      {"-v16x", {"in.txt", "out.txt", "-v16x"}, 0, "", "", {"out.txt"}, annotated_at_16},
      {"-v with blanks and +",
       {"in.txt", "out.txt", "-v +16"},
       0,
       "",
       "",
       {"out.txt"},
       annotated_at_16},
      {"-v10000", {"in.txt", "-v10000", "-b"}, 0, report, "", {}},
      {"after /b, -* is a file", {"/b", "in.txt", "-*"}, 0, report, "", {"-*"}},
      // the usage text
      {"no arguments", {}, 3, usage, "", {}},
      {"only switches", {"-b", "-*"}, 3, usage, "", {}},
      {"no output and no -b", {"in.txt"}, 3, usage, "", {}},
      {"a third file", {"in.txt", "out.txt", "more.txt"}, 3, usage, "", {}},
      {"? in a file name", {"in?.txt", "out.txt"}, 3, usage, "", {}},
      {"? in a switch", {"in.txt", "-b?"}, 3, usage, "", {}},
      {"upper case switch", {"in.txt", "out.txt", "-B"}, 3, usage, "", {}},
      {"unknown switch", {"in.txt", "out.txt", "-x"}, 3, usage, "", {}},
      {"-v15", {"in.txt", "out.txt", "-v15"}, 3, usage, "", {}},
      {"-v", {"in.txt", "out.txt", "-v"}, 3, usage, "", {}},
      {"-vx", {"in.txt", "out.txt", "-vx"}, 3, usage, "", {}},
      {"-v 80", {"in.txt", "out.txt", "-v", "80"}, 3, usage, "", {}},
      {"-v-80", {"in.txt", "out.txt", "-v-80"}, 3, usage, "", {}},
      {"-v10001", {"in.txt", "out.txt", "-v10001"}, 3, usage, "", {}},
      {"-v beyond 32 bits", {"in.txt", "out.txt", "-v4294967376"}, 3, usage, "", {}},
      {"a name with / is a switch", {"in.txt", "/tmp/out.txt"}, 3, usage, "", {}},
      // files that cannot be opened
      {"missing input", {"nope.txt", "out.txt"}, 3, "", "couldn't open nope.txt for r.", {}},
      {"missing folder", {"in.txt", "no/out.txt"}, 3, "", "couldn't open no/out.txt for w.", {}},
      {"output is a folder", {"in.txt", "."}, 3, "", "couldn't open . for w.", {}},
      {"input is a folder", {".", "out.txt"}, 3, "", "couldn't read ..", {}},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (testing_windows_program() && std::string(c.name) == "after /b, -* is a file")
      continue;  // a Windows file name cannot hold "*"
    ScratchDir dir;
    dir.write("in.txt", ledger);
    RunResult result = run_program(dir.path(), c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> expected = c.files;
    expected.push_back("in.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.list(), expected);
    EXPECT_EQ(dir.read("in.txt"), ledger);
    if (!c.written.empty()) {
      EXPECT_EQ(dir.read("out.txt"), c.written);
    }
  }
}

// File names are taken as they are written, in any script.
TEST(CommandLine, NamesInAnyScript) {
  ScratchDir dir;
  dir.write("café.txt", ledger);
  RunResult result = run_program(dir.path(), {"café.txt", "résumé-€.txt", "-b"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, report);
  EXPECT_EQ(dir.read("résumé-€.txt"), annotated);
  result = run_program(dir.path(), {"naïve.txt", "-b"});
  EXPECT_EQ(result.err, "couldn't open naïve.txt for r.");
}

TEST(CommandLine, BalanceReport) {
  struct Case {
    const char* ledger;
    const char* report;
  } cases[] = {
      {"=1234567.89\n", "Balance is 1,234,567.89\r\n"},
      {"=-1234.56\n", "Balance is -1,234.56\r\n"},
      {"=999.00\n", "Balance is 999.00\r\n"},
      {"=-123.00\n", "Balance is -123.00\r\n"},
      {"=0.05\n", "Balance is 0.05\r\n"},
      {"=-0.05\n", "Balance is -0.05\r\n"},
      {"", "Balance is 0.00\r\n"},
      {"=92233720368547758.07\n", "Balance is 92,233,720,368,547,758.07\r\n"},
      {"=-92233720368547758.08\n", "Balance is -92,233,720,368,547,758.08\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ledger);
    ScratchDir dir;
    dir.write("in.txt", c.ledger);
    RunResult result = run_program(dir.path(), {"in.txt", "-b"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.report);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
