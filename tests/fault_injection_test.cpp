// Every C library call and allocation that a run makes is made to fail in turn, in each kind of
// run. Whatever fails, the run either ends as a run without faults does, or reports one of its
// fixed messages and leaves every file as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Every entry under a folder: its kind, mode and bytes, or the target of a link.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& root) {
  Snapshot entries;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode))
      what += " -> " + std::filesystem::read_symlink(entry.path()).string();
    else if (S_ISREG(st.st_mode))
      what += " " + read_file(path);
    entries[path.substr(root.size())] = what;
  }
  return entries;
}

std::string differences(const Snapshot& expected, const Snapshot& found) {
  std::string names;
  for (const auto& [name, what] : expected) {
    auto it = found.find(name);
    if (it == found.end())
      names += " missing " + name + ";";
    else if (it->second != what)
      names += " changed " + name + ";";
  }
  for (const auto& [name, what] : found)
    if (expected.count(name) == 0) names += " new " + name + ";";
  return names;
}

// One call of a run, as the fault library traces it: "N name [detail] [number] [FAULT]".
struct Call {
  std::string name;
  std::string detail;  // a path, or empty
  long number = -1;    // a descriptor, size or flags
  bool faulted = false;
};

std::vector<Call> read_trace(const std::string& path) {
  std::vector<Call> calls;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string counter, word;
    Call call;
    words >> counter >> call.name;
    while (words >> word) {
      if (word == "FAULT")
        call.faulted = true;
      else if (!word.empty() && (isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-'))
        call.number = std::stol(word);
      else
        call.detail = word;
    }
    calls.push_back(call);
  }
  return calls;
}

// The faults that fit a call. "short" moves half the bytes; EINTR, "short" and EEXIST (a
// temporary name that is taken) are soft: the run must end exactly as without them.
std::vector<std::string> faults_for(const Call& call) {
  const std::string& n = call.name;
  if (n == "malloc" || n == "calloc" || n == "realloc") return {"ENOMEM"};
  if (n == "open") {
    std::vector<std::string> kinds = {"EACCES", "EIO"};
    if ((call.number & O_CREAT) != 0 || (call.number & O_TMPFILE) == O_TMPFILE)
      kinds.push_back("ENOSPC");
    if ((call.number & O_EXCL) != 0) kinds.push_back("EEXIST");
    return kinds;
  }
  if (n == "read") return {"EIO", "EINTR", "short"};
  // A message whose own writing fails cannot be checked; its soft faults still can.
  if (n == "write" && call.number == STDERR_FILENO) return {"EINTR", "short"};
  if (n == "write") return {"EIO", "ENOSPC", "EINTR", "short"};
  if (n == "close" || n == "unlink" || n == "sync_file_range") return {"EIO"};
  if (n == "stat" || n == "lstat" || n == "fstat" || n == "readlink" || n == "access")
    return {"EIO", "EACCES"};
  if (n == "linkat") return {"EACCES", "EIO", "ENOSPC", "EEXIST"};
  if (n == "rename") return {"EACCES", "EIO", "ENOSPC"};
  if (n == "fsync") return {"EIO", "ENOSPC", "EINTR"};
  if (n == "fchmod") return {"EPERM", "EIO"};
  if (n == "fchown") return {"EPERM"};
  return {};
}

bool is_soft(const std::string& kind) {
  return kind == "EINTR" || kind == "short" || kind == "EEXIST";
}

// Hard faults that no run may survive: lost input or output bytes, a new file not known to be
// on disk, or an output not put in place.
bool must_fail(const std::vector<Call>& calls, size_t at) {
  const std::string& n = calls[at].name;
  if (n == "read" || n == "write" || n == "rename") return true;
  if (n != "fsync") return false;
  for (size_t i = at; i < calls.size(); ++i)
    if (calls[i].name == "rename") return true;  // the new file's flush, not the folder's
  return false;
}

// In a run that writes a file: the last write of the new file, then its flush to disk, then the
// rename that puts it in place, then the flush of the folder (which a fault after the rename may
// rightly skip).
std::string order_fault(const std::vector<Call>& calls) {
  long rename = -1, last_write = -1, flush_before = -1, flush_after = -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    long at = static_cast<long>(i);
    if (c.name == "rename") rename = at;
    if (rename < 0 && c.name == "write" && c.number > STDERR_FILENO) last_write = at;
    if (rename < 0 && c.name == "fsync") flush_before = at;
    if (rename >= 0 && at > rename && c.name == "fsync") flush_after = at;
  }
  if (rename < 0) return "no rename";
  if (flush_before < 0 || flush_before < last_write)
    return "no flush of the file before the rename";
  bool faulted_after_rename = false;
  for (size_t i = static_cast<size_t>(rename) + 1; i < calls.size(); ++i)
    faulted_after_rename = faulted_after_rename || calls[i].faulted;
  if (flush_after < 0 && !faulted_after_rename) return "no flush of the folder after the rename";
  return "";
}

struct Scenario {
  const char* name;
  std::function<void(const ScratchDir&)> set_up;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // the file system's conditions
};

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

const Scenario scenarios[] = {
    {"NewOutput", plain_input, {"in.txt", "out.txt"}, {}},
    {"ExistingOutput", old_output, {"in.txt", "out.txt"}, {}},
    {"InPlace", ledger_to_update, {"book.txt", "book.txt"}, {}},
    {"BalanceOnly", plain_input, {"in.txt", "-b"}, {}},
    {"ThroughLink",
     [](const ScratchDir& dir) {
       plain_input(dir);
       mkdir(dir.file("real").c_str(), 0755);
       dir.write("real/target.txt", "the old ledger\n");
       symlink("real/target.txt", dir.file("link.txt").c_str());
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
};

struct Outcome {
  RunResult result;
  Snapshot before, after;
  std::vector<Call> calls;
};

// Runs the scenario in a fresh folder, with the fault `kind` at call `at` (0 for none).
Outcome run_scenario(const Scenario& scenario, uint64_t at, const std::string& kind) {
  ScratchDir dir, traces;
  scenario.set_up(dir);
  Outcome outcome;
  outcome.before = snapshot(dir.path());
  RunOptions options;
  options.time_limit = 30;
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

// The messages a failed run may end with.
std::vector<std::string> fixed_messages(const Scenario& scenario) {
  std::vector<std::string> messages = {"ran out of memory.", "couldn't write standard output."};
  for (const std::string& arg : scenario.args) {
    if (arg[0] == '-') continue;
    for (const char* form : {"couldn't open %s for r.", "couldn't open %s for w.",
                             "couldn't read %s.", "couldn't write %s."}) {
      std::string message = form;
      messages.push_back(message.replace(message.find("%s"), 2, arg));
    }
  }
  return messages;
}

void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EveryFailingCallKeepsThePromise) {
  const Scenario& scenario = GetParam();
  const Outcome clean = run_scenario(scenario, 0, "");
  const RunResult& expected = clean.result;
  ASSERT_TRUE(expected.status == 0 || expected.status == 3) << expected.err;
  ASSERT_FALSE(clean.calls.empty()) << "the fault library traced no call";
  bool writes_file = expected.status == 0 && scenario.args[1] != "-b";
  if (writes_file) {
    EXPECT_EQ(order_fault(clean.calls), "");
  }
  const std::vector<std::string> messages = fixed_messages(scenario);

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
  EXPECT_TRUE(broken.empty()) << broken.size() << " of " << runs << " runs broke the promise:\n"
                              << [&] {
                                   std::string list;
                                   for (const std::string& b : broken) list += b + "\n";
                                   return list;
                                 }();
  RecordProperty("runs", runs);
}

// Where the file system makes no unnamed files, the new file is a hidden one named after the
// output, beside it; a name that is taken is passed over for the next.
TEST(NamedFile, BesideTheOutput) {
  const Scenario& scenario = scenarios[6];
  ASSERT_STREQ(scenario.name, "NoUnnamedFiles");
  const Outcome clean = run_scenario(scenario, 0, "");
  ASSERT_EQ(clean.result.status, 0);
  auto named_opens = [](const Outcome& outcome) {
    std::vector<std::pair<size_t, std::string>> opens;
    for (size_t i = 0; i < outcome.calls.size(); ++i)
      if (outcome.calls[i].name == "open" && (outcome.calls[i].number & O_EXCL) != 0)
        opens.emplace_back(i, outcome.calls[i].detail);
    return opens;
  };
  auto first = named_opens(clean);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(std::regex_match(first[0].second, std::regex(R"(\./\.out\.txt\.mivo-[0-9]+-0)")))
      << first[0].second;

  const Outcome taken = run_scenario(scenario, first[0].first + 1, "EEXIST");
  auto retried = named_opens(taken);
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_TRUE(std::regex_match(retried[1].second, std::regex(R"(\./\.out\.txt\.mivo-[0-9]+-1)")))
      << retried[1].second;
  EXPECT_EQ(taken.result.status, 0);
  EXPECT_EQ(taken.after, clean.after);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultInjection, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
