// What only Windows has: files that another program holds open.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support.h"
#include "sys/output_file.h"

namespace {

// Opens the file as another program would, sharing it as `share` allows.
HANDLE hold(const std::string& path, DWORD access, DWORD share) {
  return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// An output that another program holds open is refused and left as it was, after the short
// wait for a program that only looks at it for a moment.
TEST(WindowsFiles, OutputHeldOpenIsRefused) {
  const struct {
    DWORD access, share;
  } holders[] = {
      {GENERIC_READ | GENERIC_WRITE, 0},                   // an editor that locks the file
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},  // a reader that does not
  };
  for (const auto& h : holders) {
    const std::string path = scratch_name("held");
    write_bytes_to(path, "old\n");
    HANDLE held = hold(path, h.access, h.share);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OutputFile out;
    EXPECT_FALSE(open_output_file(out, path.c_str()));
    discard_output(out);
    CloseHandle(held);
    EXPECT_EQ(read_bytes(path), "old\n");
    std::remove(path.c_str());
  }
}

// A reader that lets the file be deleted does not stop the open, but Windows cannot move the
// new file over an open one: the output stays as it was and the new file is removed.
TEST(WindowsFiles, OutputOpenAtTheEndIsLeftWhole) {
  const std::string path = scratch_name("shared");
  write_bytes_to(path, "old\n");
  HANDLE reader = hold(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  OutputFile out;
  ASSERT_TRUE(open_output_file(out, path.c_str()));
  EXPECT_TRUE(write_output(out, "new\r\n", 5));
  EXPECT_TRUE(finish_output_file(out));
  bool moved = put_in_place(out, nullptr) == Placement::done;
  discard_output(out);
  CloseHandle(reader);
  EXPECT_EQ(read_bytes(path), moved ? "new\r\n" : "old\n");
  EXPECT_FALSE(std::filesystem::exists(out.temp_path)) << out.temp_path;
  std::remove(path.c_str());
}

}  // namespace
