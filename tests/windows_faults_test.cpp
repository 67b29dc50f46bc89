// Every Win32 call of the Windows file layer is made to fail in turn, with the errors Windows
// gives for it, in each kind of run: mivo_faults.exe (the test build whose calls go through a
// table) runs under the emulator (Wine), named by MIVO_WINDOWS_FAULT_PROGRAM. Whatever fails,
// the run ends as a run without faults does, or with one of its fixed messages, standard output
// a prefix of the fault-free one, and the folder as it was: names, bytes, attributes (which
// Wine keeps in the attribute user.DOSATTRIB) and link counts. A second program holding the
// ledger open, with the share modes editors, spreadsheets and backup programs use, is also
// run beside an update.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "promise.h"
#include "support.h"

namespace {

const char* fault_program() {
  const char* program = getenv("MIVO_WINDOWS_FAULT_PROGRAM");
  return program != nullptr && *program != '\0' ? program : nullptr;
}

// Every entry under a folder: its bytes, its Windows attributes and its link count.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& root, bool with_security) {
  Snapshot entries;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = entry.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char attributes[64] = {};
    ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", attributes, sizeof attributes - 1);
    std::string shown = "links " + std::to_string(st.st_nlink) + " attributes " +
                        (n > 0 ? std::string(attributes, static_cast<size_t>(n)) : "none");
    // Wine keeps a file's security descriptor as the file's mode. The descriptor it makes of
    // a mode does not always come back as that mode (0644 as 0755), so only a descriptor that
    // does is compared.
    if (with_security) shown += " mode " + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) shown += " bytes " + read_file(path);
    entries[path.substr(root.size())] = shown;
  }
  return entries;
}

constexpr long rename_class = 3;  // FileRenameInfo
constexpr long create_new = 1;    // CREATE_NEW

// The errors that fit a call. "short" moves half the bytes of a write and must change nothing.
std::vector<std::string> faults_for(const Call& call) {
  const std::string& n = call.name;
  if (n == "CreateFileW") {
    std::vector<std::string> kinds = {"ERROR_ACCESS_DENIED", "ERROR_SHARING_VIOLATION",
                                      "ERROR_IO_DEVICE"};
    if (call.number == create_new) kinds.push_back("ERROR_DISK_FULL");
    return kinds;
  }
  if (n == "ReadFile") return {"ERROR_IO_DEVICE"};
  if (n == "WriteFile")
    return {"ERROR_DISK_FULL", "ERROR_HANDLE_DISK_FULL", "ERROR_IO_DEVICE", "short"};
  if (n == "FlushFileBuffers" || n == "SetEndOfFile") return {"ERROR_DISK_FULL", "ERROR_IO_DEVICE"};
  if (n == "SetFileInformationByHandle")
    return {"ERROR_ACCESS_DENIED",     "ERROR_SHARING_VIOLATION", "ERROR_NOT_SUPPORTED",
            "ERROR_INVALID_PARAMETER", "ERROR_DISK_FULL",         "ERROR_IO_DEVICE"};
  if (n == "MoveFileExW" || n == "DeleteFileW")
    return {"ERROR_ACCESS_DENIED", "ERROR_SHARING_VIOLATION", "ERROR_IO_DEVICE"};
  return {"ERROR_ACCESS_DENIED", "ERROR_IO_DEVICE"};
}

// Hard faults that no run may survive: a lost read or write, or a new file not known to be on
// disk when it is put in place.
bool must_fail(const std::vector<Call>& calls, size_t at, const std::string& kind) {
  const std::string& n = calls[at].name;
  if (kind == "short") return false;
  if (n == "ReadFile" || n == "WriteFile" || n == "SetEndOfFile") return true;
  if (n != "FlushFileBuffers") return false;
  for (size_t i = at + 1; i < calls.size(); ++i)
    if ((calls[i].name == "SetFileInformationByHandle" && calls[i].number == rename_class) ||
        calls[i].name == "MoveFileExW")
      return true;
  return false;
}

struct Scenario {
  const char* name;
  std::function<void(const ScratchDir&)> set_up;
  std::vector<std::string> args;
  std::vector<std::string> environment = {};  // the file system's conditions
  bool security = false;                      // the ledger's security descriptor is compared too
};

// A file system that refuses a rename through a handle: the new file is moved by name.
const std::string no_handle_rename = "MIVO_FAULT_NO_HANDLE_RENAME=1";

// Standard output and standard error are consoles, which get UTF-16 text.
const std::string console = "MIVO_FAULT_CONSOLE=1";

const std::string ledger = make_ledger(200 << 10, 5);

void set_hidden(const std::string& path) {
  ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
}

// A ledger shared with some users only: a protected DACL that gives everyone full control and
// the built-in users reading, set by set_security.exe (beside the fault program) once, and
// then given to each ledger as Wine keeps it, as the file's mode.
mode_t own_security() {
  static const mode_t mode = [] {
    const char* program = getenv("MIVO_WINDOWS_FAULT_PROGRAM");
    if (program == nullptr) return mode_t{0};
    ScratchDir dir;
    dir.write("book.txt", "");
    chmod(dir.file("book.txt").c_str(), 0600);
    RunOptions options;
    options.program = getenv("MIVO_EMULATOR") != nullptr ? getenv("MIVO_EMULATOR") : "wine";
    std::string setter = std::filesystem::path(program).parent_path() / "set_security.exe";
    RunResult r =
        run_program(dir.path(), {setter, "book.txt", "D:P(A;;FA;;;WD)(A;;FR;;;BU)"}, options);
    struct stat st;
    if (r.status != 0 || stat(dir.file("book.txt").c_str(), &st) != 0) return mode_t{0};
    return st.st_mode & 07777;
  }();
  return mode;
}

void give_own_security(const std::string& path) {
  ASSERT_NE(own_security(), 0600u) << "set_security.exe did not change the ledger's security";
  ASSERT_EQ(chmod(path.c_str(), own_security()), 0);
}

const Scenario scenarios[] = {
    {"NewOutput", [](const ScratchDir& d) { d.write("in.txt", ledger); }, {"in.txt", "out.txt"}},
    {"ExistingOutput",
     [](const ScratchDir& d) {
       d.write("in.txt", ledger);
       d.write("out.txt", "the old output\n");
     },
     {"in.txt", "out.txt"}},
    {"InPlace", [](const ScratchDir& d) { d.write("book.txt", ledger); }, {"book.txt", "book.txt"}},
    {"SecondName",
     [](const ScratchDir& d) {
       d.write("book.txt", ledger);
       ASSERT_EQ(link(d.file("book.txt").c_str(), d.file("synced.txt").c_str()), 0);
     },
     {"book.txt", "book.txt"}},
    {"Hidden",
     [](const ScratchDir& d) {
       d.write("book.txt", ledger);
       set_hidden(d.file("book.txt"));
     },
     {"book.txt", "book.txt", "-b"}},
    {"Subfolder",
     [](const ScratchDir& d) {
       d.write("in.txt", ledger);
       std::filesystem::create_directory(d.file("records"));
       d.write("records/out.txt", "the old output\n");
     },
     {"in.txt", "records\\out.txt"}},
    {"SecondNameInSubfolder",
     [](const ScratchDir& d) {
       std::filesystem::create_directory(d.file("records"));
       d.write("records/book.txt", ledger);
       ASSERT_EQ(link(d.file("records/book.txt").c_str(), d.file("records/synced.txt").c_str()), 0);
     },
     {"records\\book.txt", "records\\book.txt"}},
    {"OwnSecurity",
     [](const ScratchDir& d) {
       d.write("book.txt", ledger);
       give_own_security(d.file("book.txt"));
     },
     {"book.txt", "book.txt"},
     {},
     true},
    {"BalanceOnly", [](const ScratchDir& d) { d.write("in.txt", ledger); }, {"in.txt", "-b"}},
    {"ExistingOutputNoHandleRename",
     [](const ScratchDir& d) {
       d.write("in.txt", ledger);
       d.write("out.txt", "the old output\n");
     },
     {"in.txt", "out.txt"},
     {no_handle_rename}},
    {"InPlaceNoHandleRename",
     [](const ScratchDir& d) { d.write("book.txt", ledger); },
     {"book.txt", "book.txt"},
     {no_handle_rename}},
    {"InConsole",
     [](const ScratchDir& d) { d.write("Büro.txt", ledger); },
     {"Büro.txt", "Büro.txt", "-b"},
     {console}},
};

struct Outcome {
  RunResult result;
  Snapshot before, after;
  std::vector<Call> calls;
};

Outcome run_once(const Scenario& scenario, size_t at, const std::string& kind) {
  ScratchDir dir, traces;
  scenario.set_up(dir);
  Outcome outcome;
  outcome.before = snapshot(dir.path(), scenario.security);
  RunOptions options;
  options.program = getenv("MIVO_EMULATOR") != nullptr ? getenv("MIVO_EMULATOR") : "wine";
  options.environment = scenario.environment;
  for (const std::string& setting :
       {"MIVO_FAULT_TRACE=" + traces.file("trace"), "MIVO_FAULT_AT=" + std::to_string(at),
        "MIVO_FAULT_KIND=" + kind})
    options.environment.push_back(setting);
  std::vector<std::string> args = {fault_program()};
  args.insert(args.end(), scenario.args.begin(), scenario.args.end());
  outcome.result = run_program(dir.path(), args, options);
  outcome.after = snapshot(dir.path(), scenario.security);
  outcome.calls = read_trace(traces.file("trace"));
  return outcome;
}

// A run that the emulator did not start (it ends otherwise than by itself, before the program
// made the failing call) is made again.
Outcome run_scenario(const Scenario& scenario, size_t at, const std::string& kind) {
  for (int attempt = 1;; ++attempt) {
    Outcome outcome = run_once(scenario, at, kind);
    const int status = outcome.result.status;
    if (attempt == 3 || status == 0 || status == 3 || status == 7 || outcome.calls.size() >= at)
      return outcome;
  }
}

void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

class WindowsFaults : public ::testing::TestWithParam<Scenario> {};

TEST_P(WindowsFaults, EveryFailingCallKeepsThePromise) {
  if (fault_program() == nullptr)
    GTEST_SKIP() << "MIVO_WINDOWS_FAULT_PROGRAM names no Windows test build to run";
  const Scenario& scenario = GetParam();
  const Outcome clean = run_scenario(scenario, 0, "");
  const RunResult& expected = clean.result;
  ASSERT_EQ(expected.status, 0) << expected.err;
  ASSERT_FALSE(clean.calls.empty()) << "the fault hook traced no call";
  if (scenario.security) {
    // The update keeps the ledger's own descriptor.
    auto security_of = [](const std::string& entry) {
      const size_t from = entry.find(" mode ");
      return entry.substr(from, entry.find(" bytes ") - from);
    };
    for (const auto& [name, entry] : clean.before) {
      EXPECT_EQ(security_of(clean.after.at(name)), security_of(entry)) << name;
    }
  }
  const std::vector<std::string> messages = promised_messages(scenario.args, true);
  std::vector<std::string> broken;
  int runs = 0, fallbacks = 0, kept_copies = 0;
  for (size_t i = 0; i < clean.calls.size(); ++i) {
    for (const std::string& kind : faults_for(clean.calls[i])) {
      ++runs;
      const Outcome run = run_scenario(scenario, i + 1, kind);
      const RunResult& r = run.result;
      auto fail = [&](const std::string& why) {
        broken.push_back("call " + std::to_string(i + 1) + " " + clean.calls[i].name + " " +
                         std::to_string(clean.calls[i].number) + " " + kind + ": " + why +
                         " (status " + std::to_string(r.status) + ", \"" + r.err + "\")");
      };
      const bool refused_rename =
          clean.calls[i].name == "SetFileInformationByHandle" &&
          clean.calls[i].number == rename_class &&
          (kind == "ERROR_NOT_SUPPORTED" || kind == "ERROR_INVALID_PARAMETER");
      if (run.calls.size() <= i || !run.calls[i].faulted) {
        fail("the run did not make the same calls");
      } else if (kind == "short" || refused_rename) {
        // A short write is written on; a rename the file system refuses is made by name.
        if (r.status != 0 || r.out != expected.out || run.after != clean.after)
          fail(refused_rename ? "the rename by name did not put the file in place"
                              : "a short write changed the result");
        fallbacks += refused_rename;
      } else if (r.status == 0) {
        if (must_fail(clean.calls, i, kind))
          fail("the failure was not reported");
        else if (r.out != expected.out || !r.err.empty())
          fail("success with other output");
        else if (run.after != clean.after)
          fail("success with other files");
      } else if (r.status == 3 && r.err.find("; its whole new text is in ") != std::string::npos) {
        // The copy into the old file failed part way: the named file holds the new text. It
        // is named as Windows names it, with backslashes, and lies beside the output.
        ++kept_copies;
        std::string kept = "/" + r.err.substr(r.err.rfind(' ') + 1);
        kept.pop_back();  // the full stop
        std::replace(kept.begin(), kept.end(), '\\', '/');
        std::string output = "/" + scenario.args[1];
        std::replace(output.begin(), output.end(), '\\', '/');
        const size_t cut = output.rfind('/') + 1;
        const std::string kept_form = output.substr(0, cut) + "." + output.substr(cut) + ".mivo-";
        if (kept.compare(0, kept_form.size(), kept_form) != 0)
          fail("the kept file " + kept + " is not named " + kept_form + "PID-N");
        auto bytes_of = [](const std::string& entry) {
          return entry.substr(entry.find(" bytes "));
        };
        std::string new_text;
        for (const auto& [name, entry] : clean.after)
          if (clean.before.count(name) == 0 || clean.before.at(name) != entry)
            new_text = bytes_of(entry);
        auto it = run.after.find(kept);
        if (it == run.after.end() || bytes_of(it->second) != new_text)
          fail("the kept file does not hold the new text");
      } else if (r.status == 3 || r.status == 7) {
        if (std::find(messages.begin(), messages.end(), r.err) == messages.end())
          fail("not one of the fixed messages");
        else if (expected.out.compare(0, r.out.size(), r.out) != 0)
          fail("other text on standard output");
        else if (run.after != run.before)
          fail("a failed run changed the files");
      } else {
        fail("the process did not end by itself with 0, 3 or 7");
      }
    }
  }
  EXPECT_TRUE(broken.empty()) << broken_report(broken, runs);
  bool renames = false;
  for (const Call& call : clean.calls)
    renames = renames || (call.name == "SetFileInformationByHandle" && call.number == rename_class);
  bool moves = false;
  for (const Call& call : clean.calls) moves = moves || call.name == "MoveFileExW";
  if (renames && !moves) {
    EXPECT_GT(fallbacks, 0) << "no run reached the rename by name";
  }
  // A ledger with a second name is copied into: some failures must keep the new text.
  if (std::string(scenario.name).find("SecondName") == 0) {
    EXPECT_GT(kept_copies, 0) << "no run kept a copy of the new text";
  }
  const auto& conditions = scenario.environment;
  if (std::find(conditions.begin(), conditions.end(), no_handle_rename) != conditions.end()) {
    EXPECT_TRUE(moves) << "the file system's refusal did not lead to the move by name";
  }
  // In a console, the report goes through the console's own call, whose failure is a failed
  // write.
  if (std::find(conditions.begin(), conditions.end(), console) != conditions.end()) {
    bool console_writes = false;
    for (const Call& call : clean.calls)
      console_writes = console_writes || call.name == "WriteConsoleW";
    EXPECT_TRUE(console_writes) << "the report did not go to the console";
    EXPECT_EQ(expected.out, "Balance is -1,259,371.10\r\n");
  }
  RecordProperty("runs", runs);
}

// While another program holds the ledger open (with the share modes an editor, a spreadsheet
// and a backup program use), an update in place, or to it as a separate output, either writes
// the ledger whole or is refused with its message and the ledger and folder as they were.
TEST(HeldOpen, LedgerIsWholeOrLeftAlone) {
  const char* holder_env = getenv("MIVO_WINDOWS_HOLDER");
  if (fault_program() == nullptr || holder_env == nullptr)
    GTEST_SKIP() << "MIVO_WINDOWS_FAULT_PROGRAM and MIVO_WINDOWS_HOLDER name no Windows programs";
  const std::string emulator =
      getenv("MIVO_EMULATOR") != nullptr ? getenv("MIVO_EMULATOR") : "wine";
  const std::string annotated = run_pass(ledger).output;
  struct Case {
    const char* share;  // what the other program lets others do
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"r", {"book.txt", "book.txt"}},  {"rw", {"book.txt", "book.txt"}},
      {"rd", {"book.txt", "book.txt"}}, {"rwd", {"book.txt", "book.txt"}},
      {"r", {"in.txt", "book.txt"}},    {"rw", {"in.txt", "book.txt"}},
      {"rwd", {"in.txt", "book.txt"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("book.txt", ledger);
    dir.write("in.txt", ledger);
    const std::string command = "cd '" + dir.path() + "' && " + emulator + " '" + holder_env +
                                "' book.txt " + c.share + " >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int wait = 0; wait < 1500 && !dir.exists("book.txt.held"); ++wait) usleep(20000);
    ASSERT_TRUE(dir.exists("book.txt.held")) << c.share << ": the other program did not start";
    RunOptions options;
    options.program = emulator;
    std::vector<std::string> args = {tested_program()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(dir.path(), args, options);
    dir.write("book.txt.stop", "");
    for (int wait = 0; wait < 500 && dir.exists("book.txt.held"); ++wait) usleep(20000);
    const std::string book = dir.read("book.txt");
    std::string what = std::string("shared \"") + c.share + "\", mivo " + c.args[0] + " " +
                       c.args[1] + ": status " + std::to_string(r.status) + " \"" + r.err + "\"";
    std::printf("%s\n", what.c_str());
    if (r.status == 0) {
      EXPECT_EQ(book, annotated) << what;
    } else {
      EXPECT_EQ(r.status, 3) << what;
      EXPECT_TRUE(r.err == "couldn't open book.txt for w." || r.err == "couldn't write book.txt.")
          << what;
      EXPECT_EQ(book, ledger) << what;
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"book.txt", "in.txt"})) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowsFaults, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
