// End-to-end runs of the built program: arguments, statuses, messages and files left behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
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

// A Ctrl-Z ends the input. Updating a ledger in place, the lines after one would be lost for
// good, so that is refused while text follows it; a separate output, a report alone, and a
// Ctrl-Z with only line ends and more Ctrl-Z after it (a DOS end-of-file mark and its padding)
// are read as ever.
TEST(CommandLine, TextAfterCtrlZ) {
  const std::string kept = "a -1.00\r\n";
  const std::string written = "a -1.00" + std::string(72, ' ') + "|    -1.00\r\n";
  const std::string big = make_ledger((1 << 20) + 4000, 7);  // past one read block
  const auto big_lines = std::count(big.begin(), big.end(), '\n');
  // Lines up to three bytes before the end of the first read block, so that an unfinished line
  // runs to its end and the Ctrl-Z is the next block's first byte.
  std::string block_end = big.substr(0, big.rfind('\n', (1 << 20) - 4) + 1);
  block_end += std::string((1 << 20) - 3 - block_end.size(), 'x');
  const auto block_end_lines = std::count(block_end.begin(), block_end.end(), '\n');
  std::string many;
  for (int i = 0; i < 150000; ++i) many += "a -1.00\r\n";
  const struct Case {
    const char* name;
    std::string ledger;
    std::string output;        // "" unless given
    std::string refused_line;  // "" when the update in place goes through
    std::string link = "";     // "hard" or "symbolic": the output is another name of the ledger
  } cases[] = {
      {"a line after it", kept + "\x1a\r\nb -2.00\r\nc -3.00\r\n", written, "2"},
      {"text after it on its own line", kept + "b -2.00\x1a" + "c\n", "", "2"},
      {"text after it on the first line", "a -1.00\x1a" + std::string("tip\n"), written, "1"},
      {"only it and text", "\x1a" + kept, "", "1"},
      {"a final Ctrl-Z", kept + "\x1a", written, ""},
      {"Ctrl-Z, CR LF", kept + "\x1a\r\n", written, ""},
      {"Ctrl-Z padding", kept + "\x1a\x1a\x1a\r\n\n\x1a", written, ""},
      {"past the first block", big + "\x1a" + kept, "", std::to_string(big_lines + 1)},
      {"text a block after it", kept + "\x1a" + std::string((1 << 20) + 100, '\x1a') + "x", written,
       "2"},
      {"one byte after it at the end", kept + "\x1a" + "7", "", "2"},
      {"first in a read block after an unfinished line", block_end + "tip\x1a" + kept, "",
       std::to_string(block_end_lines + 1)},
      {"after 150,000 lines", many + "\x1a" + kept, "", "150001"},
      {"a second name", kept + "\x1a" + kept, written, "2", "hard"},
      {"a symbolic link", kept + "\x1a" + kept, written, "2", "symbolic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("book.txt", c.ledger);
    std::string output = "book.txt";
    if (c.link == "hard") {
      ASSERT_EQ(link(dir.file("book.txt").c_str(), dir.file("second.txt").c_str()), 0);
      output = "second.txt";
    } else if (c.link == "symbolic") {
      ASSERT_EQ(symlink("book.txt", dir.file("second.txt").c_str()), 0);
      output = "second.txt";
    }
    RunResult result = run_program(dir.path(), {"book.txt", output, "-b"});
    if (!c.refused_line.empty()) {
      EXPECT_EQ(result.status, 3);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, std::string("book.txt has text after a Ctrl-Z on line ") +
                                c.refused_line +
                                "; mivo reads no further. Remove the Ctrl-Z and run again.");
      EXPECT_TRUE(same_text(c.ledger, dir.read("book.txt")));
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(same_text(c.output, dir.read("book.txt")));
    }
    std::vector<std::string> names = {"book.txt"};
    if (!c.link.empty()) names.push_back("second.txt");
    EXPECT_EQ(dir.list(), names);

    // A separate output and a report alone: the input stays, and what it held up to the Ctrl-Z
    // is read.
    result = run_program(dir.path(), {"book.txt", "out.txt", "-b"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_text(!c.refused_line.empty() ? c.ledger : c.output, dir.read("book.txt")));
    if (!c.output.empty()) {
      EXPECT_TRUE(same_text(c.output, dir.read("out.txt")));
    }
    RunResult report_alone = run_program(dir.path(), {"book.txt", "-b"});
    EXPECT_EQ(report_alone.status, 0);
    EXPECT_EQ(report_alone.out, result.out);
  }
}

// Faults are met in the order of the lines, as a reader meets them: an amount out of range
// before a Ctrl-Z with text after it is the one named, in place as with another output, and a
// Ctrl-Z first ends the reading before the amount, so that only an update in place is refused.
TEST(CommandLine, FirstFaultInTheFileIsNamed) {
  const std::string too_much = "b +92233720368547758.08";
  std::string line_ends;
  for (int i = 0; i < 600000; ++i) line_ends += "\r\n";  // past the first read block
  const std::string amount_1 = "amount out of range on line 1.";
  const std::string amount_2 = "amount out of range on line 2.";
  auto ctrl_z = [](const char* line) {
    return std::string("book.txt has text after a Ctrl-Z on line ") + line +
           "; mivo reads no further. Remove the Ctrl-Z and run again.";
  };
  const struct Case {
    const char* name;
    std::string ledger;
    std::string in_place;  // the message of an update in place
    std::string other;     // of a run with another output; "" when it goes through
  } cases[] = {
      {"the amount first", too_much + "\r\n\x1a" + "late\r\n", amount_1, amount_1},
      {"the amount first, line ends after the Ctrl-Z",
       too_much + "\r\n\x1a" + line_ends + "late\r\n", amount_1, amount_1},
      {"the amount before the Ctrl-Z in its line", "a +1.00\r\n" + too_much + "\x1alate\r\n",
       amount_2, amount_2},
      {"the Ctrl-Z first", "a +1.00\r\n\x1a\r\n" + too_much + "\r\n", ctrl_z("2"), ""},
      {"the Ctrl-Z first, in the first line", "a +1.00\x1a" + too_much + "\r\n", ctrl_z("1"), ""},
      {"the Ctrl-Z first, line ends after it", "a +1.00\r\n\x1a" + line_ends + too_much + "\r\n",
       ctrl_z("2"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("book.txt", c.ledger);
    RunResult result = run_program(dir.path(), {"book.txt", "book.txt"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, c.in_place);
    EXPECT_TRUE(same_text(c.ledger, dir.read("book.txt")));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"book.txt"});

    result = run_program(dir.path(), {"book.txt", "out.txt"});
    EXPECT_EQ(result.err, c.other);
    EXPECT_EQ(result.status, c.other.empty() ? 0 : 3);
    EXPECT_TRUE(same_text(c.ledger, dir.read("book.txt")));
    if (c.other.empty()) {
      EXPECT_EQ(dir.read("out.txt"), "a +1.00" + std::string(72, ' ') + "|     1.00\r\n");
    } else {
      EXPECT_EQ(dir.list(), std::vector<std::string>{"book.txt"});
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
