// What only Windows has: files that another program holds open, attributes, security
// descriptors, and how hard and symbolic links are kept.

#include <windows.h>

#include <aclapi.h>  // needs windows.h before it

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support.h"
#include "sys/file_stamp.h"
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

// Updates the output as a run does: opens it, writes the text, and puts it in place.
Placement update(const std::string& path, const std::string& text) {
  OutputFile out;
  if (!open_output_file(out, path.c_str())) return Placement::failed;
  Placement placed = Placement::failed;
  if (write_output(out, text.data(), text.size()) && finish_output_file(out))
    placed = put_in_place(out, nullptr);
  discard_output(out);
  return placed;
}

std::wstring wide_name(const std::string& path) {
  return std::wstring(path.begin(), path.end());
}

TEST(WindowsFiles, AttributesAreKept) {
  const std::string path = scratch_name("hidden");
  write_bytes_to(path, "old\n");
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesW(wide_name(path).c_str(), kept));
  EXPECT_EQ(update(path, "new\r\n"), Placement::done);
  EXPECT_EQ(read_bytes(path), "new\r\n");
  EXPECT_EQ(GetFileAttributesW(wide_name(path).c_str()) & kept, kept);
  SetFileAttributesW(wide_name(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  std::remove(path.c_str());
}

// A file with a second name is updated through itself: both names show the new text.
TEST(WindowsFiles, HardLinksAreKept) {
  const std::string path = scratch_name("linked"), second = scratch_name("second");
  write_bytes_to(path, "old\n");
  ASSERT_TRUE(CreateHardLinkW(wide_name(second).c_str(), wide_name(path).c_str(), nullptr));
  EXPECT_EQ(update(path, "new\r\n"), Placement::done);
  EXPECT_EQ(read_bytes(path), "new\r\n");
  EXPECT_EQ(read_bytes(second), "new\r\n");
  std::remove(path.c_str());
  std::remove(second.c_str());
}

// An output that is a symbolic link stays one; the file it leads to gets the new text.
TEST(WindowsFiles, SymbolicLinksAreFollowed) {
  const std::string target = scratch_name("target"), link = scratch_name("link");
  write_bytes_to(target, "old\n");
  // Wine answers that it made the link without making one.
  if (!CreateSymbolicLinkW(wide_name(link).c_str(), wide_name(target).c_str(), 0) ||
      GetFileAttributesW(wide_name(link).c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system does not let the tests make symbolic links";
  EXPECT_EQ(update(link, "new\r\n"), Placement::done);
  EXPECT_EQ(read_bytes(target), "new\r\n");
  EXPECT_NE(GetFileAttributesW(wide_name(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  std::remove(link.c_str());
  std::remove(target.c_str());
}

// The DACL that says who may open the file is the same after an update.
TEST(WindowsFiles, SecurityIsKept) {
  const std::string path = scratch_name("secured");
  write_bytes_to(path, "old\n");
  // Only the owner, not the folder's inherited grants: a protected DACL of one entry.
  EXPLICIT_ACCESSW owner_only = {};
  owner_only.grfAccessPermissions = GENERIC_ALL;
  owner_only.grfAccessMode = SET_ACCESS;
  owner_only.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  owner_only.Trustee.ptstrName = const_cast<wchar_t*>(L"CURRENT_USER");
  PACL dacl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &owner_only, nullptr, &dacl), ERROR_SUCCESS);
  std::wstring name = wide_name(path);
  if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS)
    GTEST_SKIP() << "this system keeps no security descriptors on files";
  LocalFree(dacl);
  auto dacl_of = [&] {
    PACL found = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    std::string bytes;
    if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &found, nullptr, &security) == ERROR_SUCCESS &&
        found != nullptr)
      bytes.assign(reinterpret_cast<const char*>(found), found->AclSize);
    LocalFree(security);
    return bytes;
  };
  const std::string before = dacl_of();
  EXPECT_EQ(update(path, "new\r\n"), Placement::done);
  EXPECT_EQ(read_bytes(path), "new\r\n");
  EXPECT_EQ(dacl_of(), before);
  std::remove(path.c_str());
}

// The stamp of an input tells an append and a file saved over its name from no change.
TEST(WindowsFiles, ChangesToTheInputAreSeen) {
  const std::string path = scratch_name("watched");
  write_bytes_to(path, "=1.00\n");
  HANDLE input = CreateFileW(wide_name(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  FileStamp stamp;
  ASSERT_TRUE(stamp_file(reinterpret_cast<FileHandle>(input), stamp));
  EXPECT_TRUE(stamp.watched);
  EXPECT_EQ(check_stamp(path.c_str(), stamp), StampCheck::same);
  // Another program appends a line while the input is open.
  HANDLE other = CreateFileW(wide_name(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(other, "more +1.00\n", 11, &written, nullptr));
  CloseHandle(other);
  EXPECT_EQ(check_stamp(path.c_str(), stamp), StampCheck::changed);
  CloseHandle(input);
  // A file saved over its name is another file, even with the same text.
  FileStamp appended;
  input = CreateFileW(wide_name(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(stamp_file(reinterpret_cast<FileHandle>(input), appended));
  CloseHandle(input);
  write_bytes_to(path + ".other", read_bytes(path));
  ASSERT_TRUE(MoveFileExW(wide_name(path + ".other").c_str(), wide_name(path).c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(check_stamp(path.c_str(), appended), StampCheck::changed);
  std::remove(path.c_str());
  EXPECT_EQ(check_stamp(path.c_str(), appended), StampCheck::changed);
}

// mivo.exe carries an application manifest: run as the user who starts it, for Windows 10 and
// 11, with long paths and UTF-8 as its code page. It is read back from the program beside the
// tests' folder, as Windows would read it.
TEST(WindowsFiles, ProgramHasItsManifest) {
  wchar_t tests[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, tests, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::filesystem::path program =
      std::filesystem::path(tests).parent_path().parent_path() / "mivo.exe";
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << program;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest";
  const char* text = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const std::string manifest(text, SizeofResource(module, found));
  FreeLibrary(module);
  for (
      const char* part : {
          R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
          R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
          R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
          R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
      })
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

}  // namespace
