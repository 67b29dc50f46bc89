// A power cut at every moment of an update, on real file systems. Each kind of update runs on a
// small loop-mounted image; at the entry of its K-th state-changing call, for every K in turn
// and once more after the run has ended, the file system is shut down (once writing out its
// log, once losing everything since its last commit) and mivo killed. The image is mounted again,
// which replays its log, and judged: the ledger is its old text or its new one, each whole, or,
// when the text was being copied into a file with a second name, the whole new text is in the
// kept copy beside it. Mounting needs the superuser; elsewhere the family says why it skips.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cut_tracer.h"
#include "support.h"

namespace {

enum class Shape {
  in_place,         // mivo book.txt book.txt
  balance_only,     // mivo book.txt -b: nothing is written
  new_output,       // mivo in.txt out.txt, out.txt not there
  existing_output,  // mivo in.txt out.txt over an old out.txt
  link,             // mivo link.txt link.txt, link.txt -> book.txt
  second_name,      // mivo book.txt book.txt, copy.txt a second name of book.txt
  unlisted_folder,  // mivo book.txt book.txt by an ordinary user, in a folder of mode 0300
};

struct Kind {
  const char* name;
  Shape shape;
  size_t bytes;  // the ledger's size
};

const Kind kinds[] = {
    {"in place", Shape::in_place, 2000},
    {"in place, past the 1 MiB read buffer", Shape::in_place, 3 << 19},
    {"-b alone", Shape::balance_only, 2000},
    {"a new output", Shape::new_output, 2000},
    {"over an existing output", Shape::existing_output, 2000},
    {"through a symbolic link", Shape::link, 2000},
    {"a ledger with a second name", Shape::second_name, 2000},
    {"a ledger with a second name, past the read buffer", Shape::second_name, 3 << 19},
    {"by an ordinary user, in a folder that may not be listed", Shape::unlisted_folder, 2000},
};

// The ordinary user of the runs that need one, and the folder they run in.
constexpr int ordinary_user = 65534;
const char* const unlisted = "books";

const char* const old_output = "the old ledger\n";

std::vector<std::string> arguments(Shape shape) {
  switch (shape) {
    case Shape::balance_only:
      return {"book.txt", "-b"};
    case Shape::new_output:
    case Shape::existing_output:
      return {"in.txt", "out.txt"};
    case Shape::link:
      return {"link.txt", "link.txt"};
    default:
      return {"book.txt", "book.txt"};
  }
}

// The folder the run is made in, below the image's own.
std::string home(Shape shape) {
  return shape == Shape::unlisted_folder ? unlisted : ".";
}

// The file the run writes, from the image's folder.
std::string target(Shape shape) {
  const char* name =
      shape == Shape::new_output || shape == Shape::existing_output ? "out.txt" : "book.txt";
  return home(shape) + "/" + name;
}

struct Image {
  const char* type;
  const char* make;  // the command that makes the file system on the image
  const char* size;
  const char* options;  // mount options
};

// ext4 without the flush it makes on its own when a file is renamed over another, and with a
// commit interval longer than any run, so that only mivo's own flushes put anything on disk.
const Image images[] = {
    {"ext4", "mkfs.ext4 -q -F", "64M", "noauto_da_alloc,commit=600"},
    {"xfs", "mkfs.xfs -q -f", "320M", ""},
    {"btrfs", "mkfs.btrfs -q -f", "128M", ""},
};

void PrintTo(const Image& image, std::ostream* os) {
  *os << image.type;
}

// The mount namespace the family started in, by its number, before it made one of its own.
std::string first_namespace;

// Makes the family's mounts its own. A mount namespace made meanwhile by any other program (a
// container, mmdebstrap, a service with a private /tmp) gets a copy of every mount it can see,
// and a copy keeps the file system alive after the family unmounts it: mounting the image
// "again" then hands back the file system that was shut down, with no log replayed, and a file
// listed there cannot be opened. In a namespace of the family's own, with nothing shared back,
// no other program sees the image's mounts.
bool own_mount_namespace(std::string& why) {
  static int done = 0;  // 1 made, -1 failed
  static std::string failure;
  if (done == 0) {
    char link[64] = {};
    if (readlink("/proc/self/ns/mnt", link, sizeof link - 1) > 0) first_namespace = link;
    done =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            ? 1
            : -1;
    if (done < 0) failure = strerror(errno);
  }
  why = failure;
  return done > 0;
}

// Whether anything still holds the block device: a file system on it, mounted anywhere.
bool device_in_use(const std::string& device) {
  int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;
  close(fd);
  return false;
}

class PowerCut : public ::testing::TestWithParam<Image> {
 protected:
  void SetUp() override {
    const Image& image = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs the superuser";
    std::string why;
    if (!own_mount_namespace(why)) return cannot_mount("no mount namespace of its own: " + why);
    const std::string tool = std::string(image.make).substr(0, std::string(image.make).find(' '));
    if (!have_program(tool))
      return cannot_mount(std::string(image.type) + " needs " + tool + ", which is not installed");
    const std::string file = scratch_.file("image");
    folder_ = scratch_.file("mnt");
    std::filesystem::create_directory(folder_);
    if (shell("truncate -s " + std::string(image.size) + " " + file) &&
        shell(std::string(image.make) + " " + file))
      device_ = shell_output("losetup -f --show " + file);
    if (device_.empty() || !mount_image())
      return cannot_mount(std::string(image.type) + " cannot be mounted here");
    // A file system that cannot be shut down cannot be cut.
    if (!shut_down(folder_, Cut::keep_log)) {
      const std::string why = "this kernel cannot shut " + std::string(image.type) +
                              " down (FS_IOC_SHUTDOWN: " + strerror(errno) + ")";
      // Not every kernel gives btrfs the shutdown call; ext4 and XFS have had it for years.
      if (std::string(image.type) == "btrfs") GTEST_SKIP() << why;
      return cannot_mount(why);
    }
    remount();
  }

  void TearDown() override {
    if (mounted_) umount2(folder_.c_str(), 0);
    if (!device_.empty()) shell("losetup -d " + device_);
  }

  bool mount_image() {
    const Image& image = GetParam();
    mounted_ = mount(device_.c_str(), folder_.c_str(), image.type, 0, image.options) == 0;
    return mounted_;
  }

  // Mounts the image again after a cut, which replays its log. Only a file system that is gone
  // once unmounted is mounted afresh; one still held elsewhere would come back as it was cut.
  void remount() {
    if (mounted_ && umount2(folder_.c_str(), 0) != 0)
      throw std::runtime_error("umount: " + std::string(strerror(errno)));
    mounted_ = false;
    if (device_in_use(device_))
      throw std::runtime_error(device_ + " is still in use once unmounted: the file system is " +
                               "mounted elsewhere, and mounting it would not replay its log");
    if (!mount_image()) throw std::runtime_error("mount: " + std::string(strerror(errno)));
  }

  // Puts the kind's files in place and on the disk.
  void lay_out(Shape shape, const std::string& ledger) {
    for (auto& entry : std::filesystem::directory_iterator(folder_))
      if (entry.path().filename() != "lost+found") std::filesystem::remove_all(entry.path());
    const std::string input =
        shape == Shape::new_output || shape == Shape::existing_output ? "in.txt" : "book.txt";
    std::filesystem::create_directories(path(home(shape)));
    write_file(path(home(shape) + "/" + input), ledger);
    if (shape == Shape::existing_output) write_file(path("out.txt"), old_output);
    if (shape == Shape::link) std::filesystem::create_symlink("book.txt", path("link.txt"));
    if (shape == Shape::second_name)
      std::filesystem::create_hard_link(path("book.txt"), path("copy.txt"));
    if (shape == Shape::unlisted_folder &&
        (chown(path(unlisted).c_str(), ordinary_user, ordinary_user) != 0 ||
         chown(path(target(shape)).c_str(), ordinary_user, ordinary_user) != 0 ||
         chmod(path(unlisted).c_str(), 0300) != 0))
      throw std::runtime_error("cannot give the folder to an ordinary user");
    shell("sync -f " + folder_);
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  ScratchDir scratch_;
  std::string folder_, device_;
  bool mounted_ = false;
};

bool has(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST_P(PowerCut, EveryStateOfAnUpdateKeepsTheLedger) {
  const std::string program = tested_program();
  // The build folder may be closed to the ordinary user.
  const std::string users_program = copy_for_every_user(program);
  std::vector<std::string> broken;
  int states = 0, leftovers = 0;
  for (const Kind& kind : kinds) {
    const std::string ledger = make_ledger(kind.bytes, 7);
    const std::vector<std::string> args = arguments(kind.shape);
    const std::string output = path(target(kind.shape));
    const bool as_user = kind.shape == Shape::unlisted_folder;
    const std::string& mivo = as_user ? users_program : program;
    const std::string cwd = path(home(kind.shape));
    const int user = as_user ? ordinary_user : -1;
    const bool had_output = kind.shape != Shape::new_output;
    const std::string old_text = kind.shape == Shape::existing_output ? old_output : ledger;

    // A run that nothing cuts gives the new text and the number of calls to cut at.
    lay_out(kind.shape, ledger);
    const TracedRun whole = run_with_cut(mivo, args, cwd, 0, Cut::keep_log, user);
    ASSERT_TRUE(whole.ended && whole.status == 0) << kind.name << ": status " << whole.status;
    const std::string new_text = read_file(output);
    ASSERT_TRUE(kind.shape == Shape::balance_only || new_text != old_text) << kind.name;

    for (long at = 1; at <= whole.calls + 1; ++at)
      for (Cut cut : {Cut::keep_log, Cut::lose_log}) {
        lay_out(kind.shape, ledger);
        const TracedRun run = run_with_cut(mivo, args, cwd, at, cut, user);
        remount();
        ++states;
        const std::string where =
            std::string(GetParam().type) + ", " + kind.name + ", " +
            (run.ended ? "after the end (status " + std::to_string(run.status) + ")"
                       : "call " + std::to_string(at) + " " + run.cut_at) +
            (cut == Cut::keep_log ? ", log kept: " : ", log lost: ");
        const std::string kept_start =
            "." + std::filesystem::path(output).filename().string() + ".mivo-";
        std::string kept_text;
        bool kept = false;
        for (auto& entry : std::filesystem::directory_iterator(cwd)) {
          const std::string name = entry.path().filename();
          if (name.compare(0, kept_start.size(), kept_start) != 0) continue;
          kept = true;
          if (read_file(entry.path()) == new_text) kept_text = new_text;
        }
        const bool there = has(output);
        const std::string text = there ? read_file(output) : "";
        std::string why;
        if (!there && had_output)
          why = "the ledger is gone";
        else if (there && text != old_text && text != new_text &&
                 !(kind.shape == Shape::second_name && kept_text == new_text))
          why = "the ledger is torn (" + std::to_string(text.size()) + " bytes, neither text" +
                (kind.shape == Shape::second_name ? ", and no kept copy holds the new one)" : ")");
        else if (run.ended && run.status == 0 && cut == Cut::lose_log && text != new_text)
          why = "status 0, and the new text was not on the disk";
        else if ((kind.shape == Shape::new_output || kind.shape == Shape::existing_output) &&
                 read_file(path("in.txt")) != ledger)
          why = "the input changed";
        else if (kind.shape == Shape::link && !std::filesystem::is_symlink(path("link.txt")))
          why = "the symbolic link is no longer a link";
        else if (kind.shape == Shape::second_name &&
                 !std::filesystem::equivalent(path("copy.txt"), output))
          why = "the second name leads to another file";
        if (!why.empty()) broken.push_back(where + why);
        leftovers += kept && why.empty() ? 1 : 0;
      }
  }
  const int kept_promise = states - static_cast<int>(broken.size());
  std::printf(
      "%s: %d power-cut states, %d kept the promise; %d left a whole .NAME.mivo-PID-N "
      "beside the ledger\n",
      GetParam().type, states, kept_promise, leftovers);
  std::string report;
  for (const std::string& line : broken) report += "\n  " + line;
  EXPECT_TRUE(broken.empty()) << broken.size() << " of " << states
                              << " states broke the promise:" << report;
}

// Another program makes a mount namespace while the image is mounted, as a container or
// mmdebstrap does beside the tests: the image is still mounted afresh after a cut, so that
// what is judged is what the disk kept.
TEST_P(PowerCut, AnotherProgramsNamespaceHoldsNoMount) {
  if (first_namespace.empty() || !have_program("nsenter") || !have_program("unshare"))
    GTEST_SKIP() << "needs nsenter and unshare";
  lay_out(Shape::in_place, "kept\n");
  // A program in the namespace the family started in (its parent's), which copies every mount
  // it sees there. nsenter and unshare each become the next program, so the holder is sleep.
  const std::string parent = std::to_string(getppid());
  char link[64] = {};
  if (readlink(("/proc/" + parent + "/ns/mnt").c_str(), link, sizeof link - 1) <= 0 ||
      first_namespace != link)
    GTEST_SKIP() << "the parent process has another mount namespace";
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    execlp("nsenter", "nsenter", "-t", parent.c_str(), "-m", "unshare", "-m", "--propagation",
           "private", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string comm = "/proc/" + std::to_string(holder) + "/comm";
  for (int i = 0; i < 500 && read_file(comm) != "sleep\n"; ++i) usleep(10000);
  ASSERT_TRUE(shut_down(folder_, Cut::keep_log)) << strerror(errno);
  std::string failure;
  try {
    remount();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(read_file(path("book.txt")), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::ValuesIn(images),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
