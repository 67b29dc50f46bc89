// The promises on real file systems, each mounted by the test in a scratch folder: ext4, xfs and
// btrfs from loop images, tmpfs, an overlay with the ledger in its lower layer (as a ledger that
// came with a container image), exFAT and NTFS through FUSE, and a folder of this machine
// mounted over SFTP with sshfs from an sshd of the test's own on 127.0.0.1. Mounting needs the
// superuser; elsewhere the family says why it skips. CI's superuser leg sets
// MIVO_REQUIRE_MOUNTS, and then a file system that cannot be mounted fails the test.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace {

std::string shell_word(const std::string& text) {
  return "'" + text + "'";
}

using Files = std::vector<std::pair<std::string, std::string>>;  // name, text
using Links = std::vector<std::pair<std::string, std::string>>;  // name, second name

// Empties `folder` and writes the files and second names into it.
void fill_folder(const std::string& folder, const Files& files, const Links& links) {
  for (auto& entry : std::filesystem::directory_iterator(folder))
    std::filesystem::remove_all(entry.path());
  for (const auto& [name, text] : files) write_file(folder + "/" + name, text);
  for (const auto& [name, second] : links)
    std::filesystem::create_hard_link(folder + "/" + name, folder + "/" + second);
}

// A file system mounted for one test, and what it has.
struct Mounted {
  std::string folder;       // where the ledgers are
  std::string other_view;   // where another program changes them (the export folder for sshfs)
  std::string room_folder;  // a folder on the file system that holds the bytes (for filling)
  bool modes = true;        // keeps Unix modes
  bool names = true;        // has second names (hard links), made in other_view
  bool attributes = true;   // has user extended attributes
  std::function<bool()> make_read_only;  // remounts it read-only
  std::vector<std::string> unmount;      // commands that undo the mount, in order
  // Empties it and puts files in it, some under a second name too; for an overlay, into its
  // lower layer.
  std::function<void(const Files&, const Links&)> reset;
};

struct FileSystem {
  const char* name;
  std::vector<const char*> tools;  // programs it needs
  // Mounts it under `scratch`; false when it cannot be mounted here.
  bool (*mount)(const std::string& scratch, Mounted& m);
};

bool loop_mount(const std::string& scratch, Mounted& m, const std::string& make,
                const std::string& size) {
  std::string image = scratch + "/image", folder = scratch + "/mnt";
  std::filesystem::create_directory(folder);
  if (!shell("truncate -s " + size + " " + shell_word(image)) ||
      !shell(make + " " + shell_word(image)) ||
      !shell("mount -o loop " + shell_word(image) + " " + shell_word(folder)))
    return false;
  m.folder = m.other_view = m.room_folder = folder;
  m.unmount = {"umount " + shell_word(folder)};
  m.make_read_only = [folder] { return shell("mount -o remount,ro " + shell_word(folder)); };
  return true;
}

// Mounts a 64 MiB image through FUSE; a driver that takes block devices only gets the image
// through a loop device.
bool fuse_mount(const std::string& scratch, Mounted& m, const std::string& make,
                const std::string& mount_command, bool needs_device = false) {
  std::string source = scratch + "/image", folder = scratch + "/mnt";
  std::filesystem::create_directory(folder);
  if (!shell("truncate -s 64M " + shell_word(source))) return false;
  if (needs_device) {
    source = shell_output("losetup -f --show " + shell_word(source));
    if (source.empty()) return false;
    m.unmount.push_back("losetup -d " + shell_word(source));
  }
  if (!shell(make + " " + shell_word(source)) ||
      !shell(mount_command + " " + shell_word(source) + " " + shell_word(folder)))
    return false;
  m.folder = m.other_view = m.room_folder = folder;
  m.unmount.insert(m.unmount.begin(), "fusermount -u " + shell_word(folder));
  m.make_read_only = [folder, source, mount_command] {
    return shell("fusermount -u " + shell_word(folder)) &&
           shell(mount_command + " -o ro " + shell_word(source) + " " + shell_word(folder));
  };
  return true;
}

bool mount_tmpfs(const std::string& folder, const std::string& size) {
  std::filesystem::create_directories(folder);
  return shell("mount -t tmpfs -o size=" + size + " tmpfs " + shell_word(folder));
}

// sshfs keeps what it has seen of a file for 20 seconds by default, and the kernel for one: a
// change made on the server's side meanwhile is seen by no program on the client, mivo
// included. Changes are made on the server's side here, so the mount keeps nothing.
const std::string no_cache = "cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0";

// An sshd of the test's own on 127.0.0.1, with its own host and client keys, and the folder
// `exported` mounted through it at `folder`. No system configuration is read or changed.
bool mount_sshfs(const std::string& scratch, const std::string& exported, const std::string& folder,
                 Mounted& m) {
  std::string keys = scratch + "/ssh";
  std::filesystem::create_directory(keys);
  if (!shell("ssh-keygen -q -t ed25519 -N '' -f " + shell_word(keys + "/host")) ||
      !shell("ssh-keygen -q -t ed25519 -N '' -f " + shell_word(keys + "/client")))
    return false;
  std::filesystem::copy_file(keys + "/client.pub", keys + "/authorized_keys");
  // The privilege-separated child of sshd needs its empty folder.
  std::filesystem::create_directories("/run/sshd");
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = 20000 + (getpid() * 7 + attempt * 131) % 30000;
    std::ofstream config(keys + "/sshd_config");
    config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << keys << "/host\n"
           << "AuthorizedKeysFile " << keys << "/authorized_keys\nPidFile " << keys
           << "/sshd.pid\nStrictModes no\nPermitRootLogin prohibit-password\n"
           << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
           << "Subsystem sftp internal-sftp\n";
    config.close();
    if (!shell("/usr/sbin/sshd -f " + shell_word(keys + "/sshd_config"))) continue;
    m.unmount.insert(m.unmount.begin(), "kill $(cat " + shell_word(keys + "/sshd.pid") + ")");
    std::filesystem::create_directories(folder);
    std::string mount = "sshfs -p " + std::to_string(port) + " -o IdentityFile=" + keys +
                        "/client,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null," +
                        "BatchMode=yes," + no_cache + " root@127.0.0.1:" + exported;
    for (int wait = 0; wait < 50; ++wait) {
      if (shell(mount + " " + shell_word(folder))) {
        m.unmount.insert(m.unmount.begin(), "fusermount -u " + shell_word(folder));
        m.make_read_only = [mount, folder] {
          return shell("fusermount -u " + shell_word(folder)) &&
                 shell(mount + " -o ro " + shell_word(folder));
        };
        return true;
      }
      usleep(100000);
    }
    return false;
  }
  return false;
}

const FileSystem file_systems[] = {
    {"ext4",
     {"mkfs.ext4"},
     [](const std::string& s, Mounted& m) {
       return loop_mount(s, m, "mkfs.ext4 -q -F -m 0", "32M");
     }},
    {"xfs",
     {"mkfs.xfs"},
     [](const std::string& s, Mounted& m) { return loop_mount(s, m, "mkfs.xfs -q -f", "320M"); }},
    {"btrfs",
     {"mkfs.btrfs"},
     [](const std::string& s, Mounted& m) {
       return loop_mount(s, m, "mkfs.btrfs -q -f --mixed", "128M");
     }},
    {"tmpfs",
     {},
     [](const std::string& s, Mounted& m) {
       std::string folder = s + "/mnt";
       if (!mount_tmpfs(folder, "16m")) return false;
       m.folder = m.other_view = m.room_folder = folder;
       m.unmount = {"umount " + shell_word(folder)};
       m.make_read_only = [folder] { return shell("mount -o remount,ro " + shell_word(folder)); };
       return true;
     }},
    // The layers lie on one small tmpfs, so that a full disk can be made; the ledger is put in
    // the lower layer before the overlay is mounted.
    {"overlay",
     {},
     [](const std::string& s, Mounted& m) {
       std::string base = s + "/layers", folder = s + "/mnt";
       if (!mount_tmpfs(base, "16m")) return false;
       m.unmount = {"umount " + shell_word(base)};
       for (const char* part : {"/lower", "/upper", "/work"})
         std::filesystem::create_directory(base + part);
       std::filesystem::create_directory(folder);
       std::string options =
           "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
       if (!shell("mount -t overlay overlay -o " + options + " " + shell_word(folder)))
         return false;
       m.unmount.insert(m.unmount.begin(), "umount " + shell_word(folder));
       m.folder = m.other_view = folder;
       m.room_folder = base + "/upper";
       m.make_read_only = [folder] { return shell("mount -o remount,ro " + shell_word(folder)); };
       // The layers may be changed only while the overlay is not mounted.
       m.reset = [base, folder, options](const Files& files, const Links& links) {
         shell("umount " + shell_word(folder));
         fill_folder(base + "/upper", {}, {});
         fill_folder(base + "/work", {}, {});
         fill_folder(base + "/lower", files, {});
         shell("mount -t overlay overlay -o " + options + " " + shell_word(folder));
         // A second name made in the container: both names are in the upper layer then.
         for (const auto& [name, second] : links)
           std::filesystem::create_hard_link(folder + "/" + name, folder + "/" + second);
       };
       return true;
     }},
    {"exfat",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
     [](const std::string& s, Mounted& m) {
       m.modes = m.names = m.attributes = false;
       return fuse_mount(s, m, "mkfs.exfat", "mount.exfat-fuse", true);
     }},
    {"ntfs",
     {"mkfs.ntfs", "ntfs-3g"},
     [](const std::string& s, Mounted& m) {
       m.modes = false;
       return fuse_mount(s, m, "mkfs.ntfs -q -F -Q", "ntfs-3g");
     }},
    // The exported folder lies on a small tmpfs of its own, so that a full disk can be made.
    {"sshfs",
     {"sshfs", "/usr/sbin/sshd", "ssh-keygen"},
     [](const std::string& s, Mounted& m) {
       std::string exported = s + "/export", folder = s + "/mnt";
       if (!mount_tmpfs(exported, "16m")) return false;
       m.unmount = {"umount " + shell_word(exported)};
       m.other_view = m.room_folder = exported;
       m.folder = folder;
       // SFTP carries no link counts and no user attributes: a second name made on the server
       // cannot be seen through the mount (the update replaces the name it is given, and the
       // other keeps the old text), nor can an attribute be set.
       m.names = m.attributes = false;
       return mount_sshfs(s, exported, folder, m);
     }},
};

std::string ledger_text() {
  return make_ledger(300 << 10, 7);  // 300 KiB
}

// Fills the file system that holds `folder` until no more than `left` bytes are free.
void fill(const std::string& folder, uint64_t left) {
  std::string filler = folder + "/filler";
  FILE* out = fopen(filler.c_str(), "ab");
  if (out == nullptr) return;
  std::vector<char> block(1 << 16, 'x');
  for (;;) {
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0) break;
    // The superuser may also take the blocks a file system keeps for it.
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
    if (left > 0 && free_bytes <= left) break;
    size_t size = std::min<uint64_t>(block.size(), std::max<uint64_t>(free_bytes - left, 4096));
    if (fwrite(block.data(), 1, size, out) != size || fflush(out) != 0) break;
  }
  fclose(out);
  sync();
}

// The entries of a folder, sorted, but the filler.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename() != "filler") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void PrintTo(const FileSystem& fs, std::ostream* os) {
  *os << fs.name;
}

class RealMount : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    const FileSystem& fs = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs the superuser";
#if defined(MIVO_PORTABLE)
    if (std::string(fs.name) == "sshfs")
      GTEST_SKIP() << "with the calls every POSIX system has, mivo cannot tell a file system "
                      "that numbers inodes by name (sshfs), and refuses to update a ledger there";
#endif
    for (const char* tool : fs.tools)
      if (!have_program(tool))
        return cannot_mount(std::string(fs.name) + " needs " + tool + ", which is not installed");
    if (!fs.mount(scratch_.path(), mounted_))
      return cannot_mount(std::string(fs.name) + " cannot be mounted here");
    if (!mounted_.reset)
      mounted_.reset = [view = mounted_.other_view](const Files& files, const Links& links) {
        fill_folder(view, files, links);
      };
  }

  void TearDown() override {
    for (const std::string& command : mounted_.unmount)
      for (int attempt = 0; attempt < 20 && !shell(command); ++attempt) usleep(100000);
  }

  void reset(const Files& files, const Links& links = {}) {
    mounted_.reset(files, links);
  }
  std::string get(const std::string& name) {
    return read_file(mounted_.folder + "/" + name);
  }
  RunResult mivo(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_program(mounted_.folder, args, options);
  }

  ScratchDir scratch_;
  Mounted mounted_;
};

const std::string ledger = ledger_text();
// Made when a test first needs it, so that a fault in the pass fails that test instead of the
// program's start, while the tests are still being listed.
const std::string& annotated_ledger() {
  static const std::string annotated = run_pass(ledger).output;
  return annotated;
}

TEST_P(RealMount, UpdatesKeepThePromise) {
  // A new output, beside the input.
  reset({{"in.txt", ledger}});
  RunResult r = mivo({"in.txt", "out.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_text(annotated_ledger(), get("out.txt")));
  EXPECT_EQ(listing(mounted_.folder), (std::vector<std::string>{"in.txt", "out.txt"}));

  // Another output replaced, its mode kept.
  reset({{"in.txt", ledger}, {"out.txt", "the old output\n"}});
  if (mounted_.modes) {
    ASSERT_EQ(chmod((mounted_.folder + "/out.txt").c_str(), 0640), 0);
  }
  r = mivo({"in.txt", "out.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_text(annotated_ledger(), get("out.txt")));
  if (mounted_.modes) {
    EXPECT_EQ(mode_of(mounted_.folder + "/out.txt"), 0640u);
  }

  // In place.
  reset({{"book.txt", ledger}});
  r = mivo({"book.txt", "book.txt", "-b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_text(annotated_ledger(), get("book.txt")));
  EXPECT_EQ(listing(mounted_.folder), std::vector<std::string>{"book.txt"});

  // In place, with a second name that must show the new text too.
  if (mounted_.names) {
    reset({{"book.txt", ledger}}, {{"book.txt", "synced.txt"}});
    r = mivo({"book.txt", "book.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_text(annotated_ledger(), get("book.txt")));
    EXPECT_TRUE(same_text(annotated_ledger(), get("synced.txt")));
    EXPECT_EQ(listing(mounted_.folder), (std::vector<std::string>{"book.txt", "synced.txt"}));
  }

  // A user attribute is kept.
  if (mounted_.attributes) {
    reset({{"book.txt", ledger}});
    std::string path = mounted_.folder + "/book.txt";
    if (setxattr(path.c_str(), "user.ledger.year", "2010", 4, 0) == 0) {
      r = mivo({"book.txt", "book.txt"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(same_text(annotated_ledger(), get("book.txt")));
      char value[16] = {};
      EXPECT_EQ(getxattr(path.c_str(), "user.ledger.year", value, sizeof value), 4);
      EXPECT_STREQ(value, "2010");
    } else {
      std::printf("%s: user attributes cannot be set (%s)\n", GetParam().name, strerror(errno));
    }
  }
}

// On a full disk the run is refused with the ledger whole and nothing left behind; with room
// for one copy of the new text, it either succeeds or is refused so.
TEST_P(RealMount, FullDiskLeavesTheLedger) {
  for (uint64_t room : {uint64_t{0}, annotated_ledger().size() + annotated_ledger().size() / 2}) {
    SCOPED_TRACE("room " + std::to_string(room));
    reset({{"book.txt", ledger}});
    sync();
    fill(mounted_.room_folder, room);
    RunResult r = mivo({"book.txt", "book.txt"});
    if (r.status == 0) {
      EXPECT_NE(room, 0u) << "a full disk took the new text";
      EXPECT_TRUE(same_text(annotated_ledger(), get("book.txt")));
    } else {
      EXPECT_EQ(r.status, 3);
      // Refused as the new file is made, or as it is written.
      EXPECT_TRUE(r.err == "couldn't open book.txt for w." || r.err == "couldn't write book.txt.")
          << r.err;
      EXPECT_TRUE(same_text(ledger, get("book.txt")));
    }
    EXPECT_EQ(listing(mounted_.folder), std::vector<std::string>{"book.txt"});
    std::filesystem::remove(mounted_.room_folder + "/filler");
    sync();
  }
  // A ledger that goes on after a Ctrl-Z is refused for that, before any new file is made:
  // the full disk does not hide the reason, and nothing is left beside it.
  const std::string after_ctrl_z = ledger + "\x1a" + "late -1.00\n";
  reset({{"book.txt", after_ctrl_z}});
  sync();
  fill(mounted_.room_folder, 0);
  RunResult r = mivo({"book.txt", "book.txt"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "book.txt has text after a Ctrl-Z on line " +
                       std::to_string(std::count(ledger.begin(), ledger.end(), '\n') + 1) +
                       "; mivo reads no further. Remove the Ctrl-Z and run again.");
  EXPECT_TRUE(same_text(after_ctrl_z, get("book.txt")));
  EXPECT_EQ(listing(mounted_.folder), std::vector<std::string>{"book.txt"});
  std::filesystem::remove(mounted_.room_folder + "/filler");
  sync();
}

// A read-only mount refuses the output before anything is written; -b alone still works.
TEST_P(RealMount, ReadOnlyMount) {
  reset({{"book.txt", ledger}});
  ASSERT_TRUE(mounted_.make_read_only());
  RunResult r = mivo({"book.txt", "book.txt"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "couldn't open book.txt for w.");
  EXPECT_TRUE(same_text(ledger, get("book.txt")));
  r = mivo({"book.txt", "-b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 11), "Balance is ");
}

// A line appended by another program (through the exported folder for sshfs, through the merged
// folder for an overlay) at any moment of an update in place is never lost: the run takes it
// into its result, or ends with the message and the ledger as the other program left it.
TEST_P(RealMount, ChangeDuringTheRunIsCaught) {
  const std::string small = "=10.00\nrent -2.50\npay +100.00\n",
                    appended = "appended meanwhile +1.00\n";
  const std::string traces = scratch_.file("trace");
  auto run_with = [&](uint64_t at) {
    reset({{"book.txt", small}});
    std::filesystem::remove(traces);
    RunOptions options;
    options.environment = {"LD_PRELOAD=" MIVO_FAULT_LIBRARY, "MIVO_FAULT_TRACE=" + traces,
                           "MIVO_FAULT_AT=" + std::to_string(at), "MIVO_FAULT_ACTION=append",
                           "MIVO_FAULT_ACTION_PATH=" + mounted_.other_view + "/book.txt"};
    return mivo({"book.txt", "book.txt"}, options);
  };
  RunResult clean = run_with(0);
  ASSERT_EQ(clean.status, 0) << clean.err;
  std::vector<std::string> calls;
  std::ifstream trace(traces);
  for (std::string line; std::getline(trace, line);) calls.push_back(line);
  ASSERT_GT(calls.size(), 0u);
  // Without second names and a way to exchange two names, the last look at the ledger comes
  // right before the rename that puts the new text in place, and a change between the two is
  // not seen.
  size_t blind = 0;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].find(" renameat book.txt") != std::string::npos) blind = i + 1;
  const std::string with_line = run_pass(small + appended).output;
  const std::string after_line = run_pass(small).output + appended;
  int caught = 0;
  for (size_t at = 1; at <= calls.size(); ++at) {
    RunResult r = run_with(at);
    const std::string book = get("book.txt");
    if (r.status == 0 && at == blind && !mounted_.names) {
      std::printf("%s: a change right before the rename (%s) is not seen\n", GetParam().name,
                  calls[at - 1].c_str());
    } else if (r.status == 0) {
      EXPECT_TRUE(book == with_line || book == after_line) << "call " << at << ": lost\n" << book;
    } else {
      ++caught;
      EXPECT_EQ(r.status, 3) << "call " << at;
      EXPECT_EQ(r.err, "book.txt changed during the run.") << "call " << at;
      EXPECT_EQ(book, small + appended) << "call " << at;
    }
    EXPECT_EQ(listing(mounted_.folder), std::vector<std::string>{"book.txt"}) << "call " << at;
  }
  EXPECT_GT(caught, 0) << "no run found the change";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RealMount, ::testing::ValuesIn(file_systems),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
