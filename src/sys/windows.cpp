// Files on Windows, through the Win32 calls themselves: no C runtime stands between mivo and a
// file, so no byte is added or changed on the way, and a Ctrl-Z is mivo's to handle. Names are
// UTF-8 inside mivo and wide characters towards the system. The new output file is marked for
// deletion while it is written, so that the system removes it if mivo is killed.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>  // needs windows.h before it

#include <cstring>
#include <string>
#include <vector>

#include "sys/file_stamp.h"
#include "sys/files.h"
#include "sys/output_file.h"
#include "sys/process.h"

static HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

static FileHandle file_of(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<FileHandle>(handle);
}

static std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

static std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

char** process_arguments(int& argc, char** argv) {
  // The C runtime's own arguments are in the console's code page; the wide command line holds
  // every name as it is.
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  int count = 0;
  LPWSTR* wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide_args == nullptr) return argv;
  for (int i = 0; i < count; ++i) texts.push_back(utf8(wide_args[i]));
  LocalFree(wide_args);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  argc = count;
  return pointers.data();
}

FileHandle open_for_reading(const char* path) {
  // Backup semantics let a folder open too, so that it fails as a read, as elsewhere.
  return file_of(CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

constexpr DWORD transfer_max = 1u << 30;  // bytes per ReadFile or WriteFile

ptrdiff_t read_some(FileHandle file, char* data, size_t size) {
  DWORD n = 0;
  DWORD want = size < transfer_max ? static_cast<DWORD>(size) : transfer_max;
  if (!ReadFile(handle_of(file), data, want, &n, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // a pipe whose writer has gone
  return static_cast<ptrdiff_t>(n);
}

bool write_all(FileHandle file, const char* data, size_t size) {
  while (size > 0) {
    DWORD n = 0;
    DWORD want = size < transfer_max ? static_cast<DWORD>(size) : transfer_max;
    if (!WriteFile(handle_of(file), data, want, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool close_handle(FileHandle file) {
  return CloseHandle(handle_of(file)) != 0;
}

FileHandle standard_output() {
  return file_of(GetStdHandle(STD_OUTPUT_HANDLE));
}

FileHandle standard_error() {
  return file_of(GetStdHandle(STD_ERROR_HANDLE));
}

// Another program (a virus scanner, a search indexer, another run) may hold a file for a
// moment; what it blocks is tried again for about a second before it counts as failed.
constexpr int busy_attempts = 20;
constexpr DWORD busy_pause_ms = 50;

static bool busy(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Runs `attempt` until it succeeds, again while the file is busy; false, with the reason in
// GetLastError, when it does not succeed.
template <typename Attempt>
static bool retry_while_busy(Attempt attempt) {
  for (int n = 1;; ++n) {
    if (attempt()) return true;
    if (!busy(GetLastError()) || n == busy_attempts) return false;
    Sleep(busy_pause_ms);
  }
}

// The new file's wide name, kept so that removing it after a failure needs no allocation, and
// the rename that puts it in place, made ready when it is made.
static std::wstring temp_name;
static std::vector<char> rename_info;

static bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The full name of a file as the system's lower layer writes it: "\\??\\C:\\folder\\name", or
// "\\??\\UNC\\server\\share\\name" for a network folder.
static std::wstring system_path(const std::wstring& name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  full.resize(size);
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

static bool mark_for_deletion(HANDLE file, bool on) {
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0;
}

// Makes ready the rename through the handle, which takes the target's full name in the
// system's own form.
static void prepare_rename(const std::string& target) {
  std::wstring name = system_path(wide(target));
  size_t name_bytes = name.size() * sizeof(wchar_t);
  rename_info.assign(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename_info.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  memcpy(info->FileName, name.data(), name_bytes);
}

// Makes a new file named after the target beside it, passing over names that are taken.
static HANDLE make_named_file(OutputFile& out) {
  size_t cut = out.target.size();
  while (cut > 0 && !is_separator(out.target[cut - 1]) && out.target[cut - 1] != ':') --cut;
  std::string folder = out.target.substr(0, cut);
  std::string base = out.target.substr(cut);
  prepare_rename(out.target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "." + base + ".mivo-" + std::to_string(GetCurrentProcessId()) +
                       "-" + std::to_string(attempt);
    std::wstring name_wide = wide(name);
    HANDLE file = CreateFileW(name_wide.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      out.temp_path = std::move(name);
      temp_name = std::move(name_wide);
      // Marked for deletion while it is written, so that the system removes it if mivo is
      // killed; put_in_place clears the mark just before the rename.
      (void)mark_for_deletion(file, true);
      return file;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

bool open_output_file(OutputFile& out, const char* path) {
  out.target = path;
  std::wstring target = wide(out.target);
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return false;
  // A device or a pipe cannot be replaced; it is written as it is.
  HANDLE existing = CreateFileW(target.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = existing == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      out.file = file_of(existing);
      return true;
    }
    CloseHandle(existing);
  }
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && !busy(error)) return false;
  // An existing file must open for writing and deleting without letting others write it: while
  // another program holds it open (unless that program lets it be deleted, as mivo's own input
  // does) it is refused and left alone, since Windows cannot move a file over an open one.
  auto open_alone = [&] {
    HANDLE probe =
        CreateFileW(target.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    CloseHandle(probe);
    return true;
  };
  if (error != ERROR_FILE_NOT_FOUND && !retry_while_busy(open_alone)) return false;
  out.replaces = true;
  HANDLE file = make_named_file(out);
  if (file == INVALID_HANDLE_VALUE) return false;
  out.file = file_of(file);
  return true;
}

bool write_output(OutputFile& out, const char* data, size_t size) {
  return write_all(out.file, data, size);
}

bool finish_output_file(OutputFile& out) {
  if (out.file == no_file) return true;
  // A new file stays open until it is in place: closing it now would delete it.
  if (out.replaces) return FlushFileBuffers(handle_of(out.file)) != 0;
  FileHandle file = out.file;
  out.file = no_file;
  return close_handle(file);
}

static bool stamp_handle(HANDLE file, FileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return false;
  stamp.watched = GetFileType(file) == FILE_TYPE_DISK &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified = basic.LastWriteTime.QuadPart;
  stamp.changed = basic.ChangeTime.QuadPart;
  return true;
}

bool stamp_file(FileHandle file, FileStamp& stamp) {
  return stamp_handle(handle_of(file), stamp);
}

StampCheck check_stamp(const char* path, const FileStamp& stamp) {
  // Opened for no access at all, which no other program's sharing can refuse.
  HANDLE file =
      CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? StampCheck::changed
                                                                          : StampCheck::unreadable;
  }
  FileStamp now;
  bool read = stamp_handle(file, now);
  CloseHandle(file);
  if (!read) return StampCheck::unreadable;
  bool same = now.device == stamp.device && now.inode == stamp.inode && now.size == stamp.size &&
              now.modified == stamp.modified && now.changed == stamp.changed;
  return same ? StampCheck::same : StampCheck::changed;
}

Placement put_in_place(OutputFile& out, const FileStamp*) {
  if (!out.replaces) return Placement::done;
  HANDLE file = handle_of(out.file);
  std::wstring target = wide(out.target);
  if (!mark_for_deletion(file, false)) return Placement::failed;
  auto rename_by_handle = [&] {
    return SetFileInformationByHandle(file, FileRenameInfo, rename_info.data(),
                                      static_cast<DWORD>(rename_info.size())) != 0;
  };
  if (!retry_while_busy(rename_by_handle)) {
    if (busy(GetLastError())) return Placement::failed;
    // A file system that cannot rename through a handle still moves a closed file by name.
    out.file = no_file;
    if (!CloseHandle(file)) return Placement::failed;
    auto move_by_name = [&] {
      return MoveFileExW(temp_name.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    };
    if (!retry_while_busy(move_by_name)) return Placement::failed;
  }
  out.temp_path.clear();
  out.replaces = false;
  if (out.file != no_file) {
    // The new file is in place and complete on disk; flushing its new name and closing it can
    // no longer change that, so their results are not looked at.
    out.file = no_file;
    (void)FlushFileBuffers(file);
    (void)CloseHandle(file);
  }
  return Placement::done;
}

void discard_output(OutputFile& out) {
  // A new file still marked for deletion goes when it is closed; one that is not is removed.
  if (out.file != no_file) CloseHandle(handle_of(out.file));
  out.file = no_file;
  if (out.replaces && !out.temp_path.empty()) DeleteFileW(temp_name.c_str());
}
