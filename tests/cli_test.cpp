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

// Text that would come out ruined is refused before anything is written, whatever the run.
TEST(CommandLine, OtherTextIsRefused) {
  auto utf16le = [](const std::string& text) {
    std::string bytes = "\xFF\xFE";
    for (char c : text) bytes += std::string{c, '\0'};
    return bytes;
  };
  auto utf16be = [](const std::string& text) {
    std::string bytes = "\xFE\xFF";
    for (char c : text) bytes += std::string{'\0', c};
    return bytes;
  };
  auto utf32le = [](const std::string& text) {
    std::string bytes("\xFF\xFE\0\0", 4);
    for (char c : text) bytes += std::string{c, '\0', '\0', '\0'};
    return bytes;
  };
  const struct Case {
    const char* name;
    std::string ledger;
    std::string what;
  } cases[] = {
      {"UTF-16 LE", utf16le(ledger), " is UTF-16 text; save it as UTF-8 and run again."},
      {"UTF-16 BE", utf16be(ledger), " is UTF-16 text; save it as UTF-8 and run again."},
      {"UTF-32 LE", utf32le(ledger), " is UTF-32 text; save it as UTF-8 and run again."},
      {"carriage returns alone", "=10.00\rrent -2.50\r",
       " ends its lines with carriage returns alone; save it with line feeds and run again."},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"in.txt", "out.txt"}, {"in.txt", "in.txt"}, {"in.txt", "-b"}, {"-b", "in.txt", "out.txt"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(std::string(c.name) + ", " + args[0] + " " + args[1]);
      ScratchDir dir;
      dir.write("in.txt", c.ledger);
      dir.write("out.txt", "the old output\n");
      RunResult result = run_program(dir.path(), args);
      EXPECT_EQ(result.status, 3);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "in.txt" + c.what);
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));
      EXPECT_EQ(dir.read("in.txt"), c.ledger);
      EXPECT_EQ(dir.read("out.txt"), "the old output\n");
    }
  }
}

// A UTF-8 byte-order mark is kept, and the line it starts is read as any other.
TEST(CommandLine, Utf8MarkIsKept) {
  ScratchDir dir;
  dir.write("in.txt", "\xEF\xBB\xBF" + ledger);
  RunResult result = run_program(dir.path(), {"in.txt", "out.txt", "-b"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, report);
  EXPECT_EQ(dir.read("out.txt"), "\xEF\xBB\xBF" + annotated);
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

// A ledger whose full name is longer than the 260 characters of old Windows programs is
// updated in place, and a new output made beside it. (A program's own folder may not be that
// long on Windows, so the names are.)
TEST(CommandLine, LedgerPastTheOldPathLimit) {
  ScratchDir dir;
  std::string folder;
  for (int depth = 0; dir.path().size() + folder.size() <= 300; ++depth) {
    folder +=
        (depth > 0 ? "/" : "") + std::string("a folder of the ledgers ") + std::to_string(depth);
    ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0) << folder;
  }
  dir.write(folder + "/book.txt", ledger);
  RunResult result = run_program(dir.path(), {folder + "/book.txt", folder + "/book.txt", "-b"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, report);
  EXPECT_EQ(dir.read(folder + "/book.txt"), annotated);
  result = run_program(dir.path(), {folder + "/book.txt", folder + "/new.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.read(folder + "/new.txt"), annotated);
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
