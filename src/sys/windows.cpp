// Files on Windows, through the Win32 calls themselves: no C runtime stands between mivo and a
// file, so no byte is added or changed on the way, and a Ctrl-Z is mivo's to handle. Names are
// UTF-8 inside mivo and wide characters towards the system. The new output file is marked for
// deletion while it is written, so that the system removes it if mivo is killed.

#include "sys/windows_calls.h"

#include <shellapi.h>  // needs windows.h before it

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sys/console.h"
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

#if defined(MIVO_WINDOWS_FAULTS)
WindowsCalls windows_calls = {::CreateFileW,
                              ::ReadFile,
                              ::WriteFile,
                              ::FlushFileBuffers,
                              ::CloseHandle,
                              ::GetFileSizeEx,
                              ::SetEndOfFile,
                              ::SetFilePointerEx,
                              ::SetFileInformationByHandle,
                              ::GetFileInformationByHandle,
                              ::GetFileInformationByHandleEx,
                              ::GetFileType,
                              ::GetFinalPathNameByHandleW,
                              ::GetFullPathNameW,
                              ::GetFileAttributesW,
                              ::GetSecurityInfo,
                              ::MoveFileExW,
                              ::DeleteFileW,
                              ::GetConsoleMode,
                              ::WriteConsoleW};
#endif

char** process_arguments(int& argc, char** argv) {
#if defined(MIVO_WINDOWS_FAULTS)
  // The first call of a run: calls are counted from here, as from the start of main elsewhere.
  install_windows_faults(windows_calls);
#endif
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
  return file_of(MIVO_WIN(CreateFileW)(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

FileHandle open_regular_file(const char* path) {
  HANDLE file = MIVO_WIN(CreateFileW)(wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return no_file;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return no_file;
  }
  return file_of(file);
}

void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

LocalDate local_date() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay};
}

constexpr DWORD transfer_max = 1u << 30;  // bytes per ReadFile or WriteFile

ptrdiff_t read_some(FileHandle file, char* data, size_t size) {
  DWORD n = 0;
  DWORD want = size < transfer_max ? static_cast<DWORD>(size) : transfer_max;
  if (!MIVO_WIN(ReadFile)(handle_of(file), data, want, &n, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // a pipe whose writer has gone
  return static_cast<ptrdiff_t>(n);
}

bool write_all(FileHandle file, const char* data, size_t size) {
  if (is_console(file)) return write_console(file, data, size);
  while (size > 0) {
    DWORD n = 0;
    DWORD want = size < transfer_max ? static_cast<DWORD>(size) : transfer_max;
    if (!MIVO_WIN(WriteFile)(handle_of(file), data, want, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool close_handle(FileHandle file) {
  return MIVO_WIN(CloseHandle)(handle_of(file)) != 0;
}

FileHandle standard_input() {
  return file_of(GetStdHandle(STD_INPUT_HANDLE));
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
static std::wstring folder_name;
static std::vector<char> rename_info;

static bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The full name of a file as the system's lower layer writes it: "\\??\\C:\\folder\\name", or
// "\\??\\UNC\\server\\share\\name" for a network folder. False when the system cannot say.
static bool system_path(const std::wstring& name, std::wstring& path) {
  DWORD size = MIVO_WIN(GetFullPathNameW)(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  DWORD got = MIVO_WIN(GetFullPathNameW)(name.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return false;
  full.resize(got);
  if (full.rfind(L"\\\\?\\", 0) == 0)
    path = L"\\??\\" + full.substr(4);
  else if (full.rfind(L"\\\\", 0) == 0)
    path = L"\\??\\UNC\\" + full.substr(2);
  else
    path = L"\\??\\" + full;
  return true;
}

static bool mark_for_deletion(HANDLE file, bool on) {
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = on ? TRUE : FALSE;
  return MIVO_WIN(SetFileInformationByHandle)(file, FileDispositionInfo, &info, sizeof info) != 0;
}

// Makes ready the rename through the handle, which takes the target's full name in the
// system's own form; false when that name cannot be had.
static bool prepare_rename(const std::string& target) {
  std::wstring name;
  if (!system_path(wide(target), name)) return false;
  size_t name_bytes = name.size() * sizeof(wchar_t);
  rename_info.assign(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename_info.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  memcpy(info->FileName, name.data(), name_bytes);
  return true;
}

// Attributes of the old file that its replacement takes over; the others (read-only, a
// folder, a link) either refuse the output or are the system's to set.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What the new file must match of the old one: its attributes and security descriptor.
struct OldFile {
  bool exists = false;
  DWORD attributes = 0;
  DWORD links = 1;
  PSECURITY_DESCRIPTOR security = nullptr;  // owner, group and DACL, when they can be read
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
};

// False when the old file cannot be looked at: what the new file must keep is not known then.
static bool read_old_file(const std::wstring& target, OldFile& old) {
  HANDLE file = MIVO_WIN(CreateFileW)(target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool read = MIVO_WIN(GetFileInformationByHandle)(file, &info) != 0;
  if (read) {
    old.exists = true;
    old.attributes = info.dwFileAttributes & carried_attributes;
    old.links = info.nNumberOfLinks;
    // Without the security descriptor the new text is copied into the old file.
    if (MIVO_WIN(GetSecurityInfo)(
            file, SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &old.owner, &old.group, &old.dacl, nullptr, &old.security) != ERROR_SUCCESS)
      old.security = nullptr;
  }
  MIVO_WIN(CloseHandle)(file);
  return read;
}

// Whether the new file has what the old one has: its attributes and, when the old one's
// security descriptor could be read, the same owner, group and DACL.
static bool same_as_old(HANDLE file, const OldFile& old) {
  FILE_BASIC_INFO basic;
  if (!MIVO_WIN(GetFileInformationByHandleEx)(file, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & carried_attributes) != old.attributes)
    return false;
  if (old.security == nullptr) return true;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (MIVO_WIN(GetSecurityInfo)(
          file, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &owner, &group, &dacl, nullptr, &security) != ERROR_SUCCESS)
    return false;
  auto same_sid = [](PSID a, PSID b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || EqualSid(a, b));
  };
  auto acl_bytes = [](PACL acl) {
    return acl == nullptr ? 0u : static_cast<unsigned>(acl->AclSize);
  };
  bool same = same_sid(owner, old.owner) && same_sid(group, old.group) &&
              acl_bytes(dacl) == acl_bytes(old.dacl) &&
              (dacl == nullptr || memcmp(dacl, old.dacl, dacl->AclSize) == 0);
  LocalFree(security);
  return same;
}

// Makes a new file named after the target beside it, passing over names that are taken. It
// gets the old file's attributes and security descriptor from the start, so that nobody may
// open it whom the old file did not let open it; where the old owner cannot be given, the
// descriptor without it.
static HANDLE make_named_file(OutputFile& out, const OldFile& old) {
  size_t cut = out.target.size();
  while (cut > 0 && !is_separator(out.target[cut - 1]) && out.target[cut - 1] != ':') --cut;
  std::string folder = out.target.substr(0, cut);
  std::string base = out.target.substr(cut);
  if (!prepare_rename(out.target)) return INVALID_HANDLE_VALUE;
  // The old descriptor whole, else its DACL alone (giving a file another owner takes a
  // privilege), else the folder's default for a new output.
  SECURITY_DESCRIPTOR dacl_only;
  SECURITY_ATTRIBUTES whole = {sizeof whole, old.security, FALSE};
  SECURITY_ATTRIBUTES partial = {sizeof partial, &dacl_only, FALSE};
  std::vector<SECURITY_ATTRIBUTES*> choices = {nullptr};
  if (old.security != nullptr) {
    choices = {&whole};
    if (InitializeSecurityDescriptor(&dacl_only, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&dacl_only, TRUE, old.dacl, FALSE))
      choices.push_back(&partial);
  }
  DWORD attributes = old.attributes != 0 ? old.attributes : FILE_ATTRIBUTE_NORMAL;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "." + base + ".mivo-" + std::to_string(GetCurrentProcessId()) +
                       "-" + std::to_string(attempt);
    std::wstring name_wide = wide(name);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (SECURITY_ATTRIBUTES* security : choices) {
      file = MIVO_WIN(CreateFileW)(name_wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                   security, CREATE_NEW, attributes, nullptr);
      DWORD error = GetLastError();
      if (file != INVALID_HANDLE_VALUE || error == ERROR_FILE_EXISTS ||
          error == ERROR_ALREADY_EXISTS)
        break;
    }
    if (file != INVALID_HANDLE_VALUE) {
      out.temp_path = std::move(name);
      temp_name = std::move(name_wide);
      folder_name = folder.empty() ? L"." : wide(folder);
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

// The file a symbolic link (or a chain of them) leads to, so that it is the one replaced and
// the link stays; the path itself when it is no link or leads nowhere yet.
static bool follow_links(const std::string& path, std::string& target) {
  target = path;
  std::wstring name = wide(path);
  HANDLE file =
      MIVO_WIN(CreateFileW)(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  std::vector<wchar_t> final_name(32768);
  DWORD size = MIVO_WIN(GetFinalPathNameByHandleW)(file, final_name.data(),
                                                   static_cast<DWORD>(final_name.size()), 0);
  MIVO_WIN(CloseHandle)(file);
  if (size == 0 || size >= final_name.size()) return true;
  std::wstring final_path(final_name.data(), size);
  // Where the name leads elsewhere, the file it leads to is the target; where the system
  // cannot say which that is, the output is refused.
  std::wstring final_full, name_full;
  if (!system_path(final_path, final_full) || !system_path(name, name_full)) return false;
  if (CompareStringOrdinal(final_full.c_str(), -1, name_full.c_str(), -1, TRUE) != CSTR_EQUAL)
    target = utf8(final_path.c_str());
  return true;
}

bool open_output_file(OutputFile& out, const char* path) {
  if (!follow_links(path, out.target)) return false;
  std::wstring target = wide(out.target);
  DWORD attributes = MIVO_WIN(GetFileAttributesW)(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return false;
  // A device or a pipe cannot be replaced; it is written as it is.
  HANDLE existing = MIVO_WIN(CreateFileW)(target.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = existing == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (existing != INVALID_HANDLE_VALUE) {
    // GetFileType answers FILE_TYPE_UNKNOWN also when it fails: such a file is taken for
    // neither a file nor a device or a pipe, and refused.
    DWORD type = MIVO_WIN(GetFileType)(existing);
    if (type == FILE_TYPE_UNKNOWN) {
      MIVO_WIN(CloseHandle)(existing);
      return false;
    }
    if (type != FILE_TYPE_DISK) {
      out.file = file_of(existing);
      return true;
    }
    MIVO_WIN(CloseHandle)(existing);
  }
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && !busy(error)) return false;
  // An existing file must open for writing and deleting without letting others write it: while
  // another program holds it open (unless that program lets it be deleted, as mivo's own input
  // does) it is refused and left alone, since Windows cannot move a file over an open one.
  auto open_alone = [&] {
    HANDLE probe = MIVO_WIN(CreateFileW)(target.c_str(), GENERIC_WRITE | DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    MIVO_WIN(CloseHandle)(probe);
    return true;
  };
  if (error != ERROR_FILE_NOT_FOUND && !retry_while_busy(open_alone)) return false;
  OldFile old;
  if (error != ERROR_FILE_NOT_FOUND && !read_old_file(target, old)) return false;
  out.replaces = true;
  HANDLE file = make_named_file(out, old);
  if (file != INVALID_HANDLE_VALUE) {
    out.file = file_of(file);
    // A file with several names, or one whose attributes or security the new file did not
    // get, keeps its identity: the new text is copied into it.
    if (old.exists && (old.links > 1 || old.security == nullptr || !same_as_old(file, old)))
      out.copies_over = true;
  }
  if (old.security != nullptr) LocalFree(old.security);
  return file != INVALID_HANDLE_VALUE;
}

// Windows makes the new file as the output is opened, marked to vanish if the run fails.
bool make_output_file(OutputFile&) {
  return true;
}

bool write_output(OutputFile& out, const char* data, size_t size) {
  if (!write_all(out.file, data, size)) return false;
  out.written += size;
  return true;
}

bool finish_output_file(OutputFile& out) {
  if (out.file == no_file) return true;
  // A new file stays open until it is in place: closing it now would delete it.
  if (out.replaces) return MIVO_WIN(FlushFileBuffers)(handle_of(out.file)) != 0;
  FileHandle file = out.file;
  out.file = no_file;
  return close_handle(file);
}

static bool stamp_handle(HANDLE file, FileStamp& stamp) {
  // A pipe or a device is not watched.
  stamp.watched = false;
  DWORD type = MIVO_WIN(GetFileType)(file);
  if (type == FILE_TYPE_UNKNOWN) return false;  // or GetFileType failed
  if (type != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!MIVO_WIN(GetFileInformationByHandle)(file, &info) ||
      !MIVO_WIN(GetFileInformationByHandleEx)(file, FileBasicInfo, &basic, sizeof basic))
    return false;
  stamp.watched = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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
  HANDLE file = MIVO_WIN(CreateFileW)(wide(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? StampCheck::changed
                                                                          : StampCheck::unreadable;
  }
  FileStamp now;
  bool read = stamp_handle(file, now);
  MIVO_WIN(CloseHandle)(file);
  if (!read) return StampCheck::unreadable;
  bool same = now.device == stamp.device && now.inode == stamp.inode && now.size == stamp.size &&
              now.modified == stamp.modified && now.changed == stamp.changed;
  return same ? StampCheck::same : StampCheck::changed;
}

// Makes the new file's name durable: its folder is flushed where the file system lets a
// folder be flushed (NTFS), else the file itself, whose flush commits the log that holds the
// name. False when neither can be flushed.
static bool flush_name(HANDLE file) {
  HANDLE folder =
      MIVO_WIN(CreateFileW)(folder_name.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder != INVALID_HANDLE_VALUE) {
    bool flushed = MIVO_WIN(FlushFileBuffers)(folder) != 0;
    (void)MIVO_WIN(CloseHandle)(folder);
    if (flushed) return true;
  }
  return MIVO_WIN(FlushFileBuffers)(file) != 0;
}

// Copies the flushed new text into the old file, which keeps every name, attribute and
// permission it has, then removes the new file. The new file's name is made durable before the
// old text is touched, so that a power cut during the copy leaves the whole new text in it.
static Placement copy_into_place(OutputFile& out) {
  HANDLE file = handle_of(out.file);
  HANDLE old = INVALID_HANDLE_VALUE;
  retry_while_busy([&] {
    old = MIVO_WIN(CreateFileW)(wide(out.target).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return old != INVALID_HANDLE_VALUE;
  });
  if (old == INVALID_HANDLE_VALUE) return Placement::failed;
  LARGE_INTEGER size;
  std::vector<char> block(1 << 20);
  out.kept_path = out.temp_path;
  // Room for the new text is reserved first, so that a full disk fails before the old text
  // is touched; the new file is kept from then on.
  FILE_ALLOCATION_INFO room;
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(out.written);
  if (!MIVO_WIN(GetFileSizeEx)(file, &size) ||
      (!MIVO_WIN(SetFileInformationByHandle)(old, FileAllocationInfo, &room, sizeof room) &&
       GetLastError() == ERROR_DISK_FULL) ||
      !mark_for_deletion(file, false) || !flush_name(file)) {
    MIVO_WIN(CloseHandle)(old);
    return Placement::failed;
  }
  out.kept = true;
  LARGE_INTEGER start = {};
  bool copied = MIVO_WIN(SetFilePointerEx)(file, start, nullptr, FILE_BEGIN) != 0;
  for (uint64_t at = 0; copied && at < out.written;) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(block.size(), out.written - at)), got = 0;
    copied = MIVO_WIN(ReadFile)(file, block.data(), want, &got, nullptr) && got > 0 &&
             write_all(file_of(old), block.data(), got);
    at += got;
  }
  copied = copied && MIVO_WIN(SetEndOfFile)(old) && MIVO_WIN(FlushFileBuffers)(old);
  copied = MIVO_WIN(CloseHandle)(old) && copied;
  if (!copied) return Placement::kept_copy;
  // The copy is complete: the new file goes when it is closed.
  out.kept = !mark_for_deletion(file, true);
  out.file = no_file;
  MIVO_WIN(CloseHandle)(file);
  if (out.kept)
    return MIVO_WIN(DeleteFileW)(temp_name.c_str()) ? (out.kept = false, Placement::done)
                                                    : Placement::kept_copy;
  out.temp_path.clear();
  out.replaces = false;
  return Placement::done;
}

Placement put_in_place(OutputFile& out, const FileStamp*) {
  if (!out.replaces) return Placement::done;
  if (out.copies_over) return copy_into_place(out);
  HANDLE file = handle_of(out.file);
  std::wstring target = wide(out.target);
  if (!mark_for_deletion(file, false)) return Placement::failed;
  auto rename_by_handle = [&] {
    return MIVO_WIN(SetFileInformationByHandle)(file, FileRenameInfo, rename_info.data(),
                                                static_cast<DWORD>(rename_info.size())) != 0;
  };
  if (!retry_while_busy(rename_by_handle)) {
    if (busy(GetLastError())) return Placement::failed;
    // A file system that cannot rename through a handle still moves a closed file by name.
    out.file = no_file;
    if (!MIVO_WIN(CloseHandle)(file)) return Placement::failed;
    auto move_by_name = [&] {
      return MIVO_WIN(MoveFileExW)(temp_name.c_str(), target.c_str(),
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
    (void)MIVO_WIN(FlushFileBuffers)(file);
    (void)MIVO_WIN(CloseHandle)(file);
  }
  return Placement::done;
}

void discard_output(OutputFile& out) {
  // A new file still marked for deletion goes when it is closed; one that is not is removed,
  // unless it is kept with the whole new text.
  if (out.file != no_file) MIVO_WIN(CloseHandle)(handle_of(out.file));
  out.file = no_file;
  if (out.replaces && !out.kept && !out.temp_path.empty()) MIVO_WIN(DeleteFileW)(temp_name.c_str());
}
