// Linked into mivo_faults.exe, a test build of mivo whose file layer calls Windows through a
// table: counts those calls from the start of main, writes each to a trace, and makes one fail
// with an error Windows really gives for it. Settings come from the environment:
//   MIVO_FAULT_TRACE  file that receives one line per call: "N name", and "FAULT" after the
//                     call that was made to fail
//   MIVO_FAULT_AT     number of the call to fail, counted from 1
//   MIVO_FAULT_KIND   ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL,
//                     ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER,
//                     ERROR_IO_DEVICE, or "short" for a write that moves half the bytes
//   MIVO_FAULT_NO_HANDLE_RENAME set: the file system refuses every rename through a handle
//                     (ERROR_NOT_SUPPORTED), as network shares and some filters do
//   MIVO_FAULT_CONSOLE set: standard output and standard error count as consoles, and the
//                     UTF-16 text written to them reaches them as UTF-8, so that a test reads
//                     what a console would show
// Without MIVO_FAULT_AT and MIVO_FAULT_TRACE the table is left as it is.

#include <cstdlib>
#include <cstring>

#include "sys/windows_calls.h"

namespace {

WindowsCalls real;
unsigned long long calls = 0, fault_at = 0;
DWORD fault_error = 0;  // 0 for a short write
HANDLE trace = INVALID_HANDLE_VALUE;
bool no_handle_rename = false;
bool fake_console = false;

DWORD error_named(const char* name) {
  static const struct {
    const char* name;
    DWORD value;
  } errors[] = {{"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED},
                {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION},
                {"ERROR_DISK_FULL", ERROR_DISK_FULL},
                {"ERROR_HANDLE_DISK_FULL", ERROR_HANDLE_DISK_FULL},
                {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED},
                {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER},
                {"ERROR_IO_DEVICE", ERROR_IO_DEVICE}};
  for (const auto& e : errors)
    if (strcmp(e.name, name) == 0) return e.value;
  return 0;
}

// Counts a call and tells whether it is the one to fail; the last error is set for it then.
// `detail` tells calls of one name apart in the trace (an information class, a handle kind).
bool counted(const char* name, long detail = -1) {
  ++calls;
  bool fail = calls == fault_at;
  if (trace != INVALID_HANDLE_VALUE) {
    char line[128];
    int size = 0;
    auto add = [&](const char* text) {
      while (*text != '\0' && size < static_cast<int>(sizeof line) - 2) line[size++] = *text++;
    };
    char number[24];
    _ui64toa(calls, number, 10);
    add(number);
    add(" ");
    add(name);
    if (detail >= 0) {
      _ltoa(detail, number, 10);
      add(" ");
      add(number);
    }
    if (fail) add(" FAULT");
    line[size++] = '\n';
    DWORD written;
    real.WriteFile(trace, line, static_cast<DWORD>(size), &written, nullptr);
  }
  if (fail && fault_error != 0) SetLastError(fault_error);
  return fail && fault_error != 0;
}

// A short write happens only when it is the fault asked for.
bool short_write() {
  return calls == fault_at && fault_error == 0;
}

HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  if (counted("CreateFileW", static_cast<long>(disposition))) return INVALID_HANDLE_VALUE;
  return real.CreateFileW(name, access, share, security, disposition, flags, model);
}

BOOL WINAPI read_file(HANDLE file, LPVOID data, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
  if (counted("ReadFile")) return FALSE;
  return real.ReadFile(file, data, size, got, overlapped);
}

BOOL WINAPI write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD put,
                       LPOVERLAPPED overlapped) {
  if (counted("WriteFile")) return FALSE;
  if (short_write() && size > 1) size /= 2;
  return real.WriteFile(file, data, size, put, overlapped);
}

BOOL WINAPI flush_file(HANDLE file) {
  if (counted("FlushFileBuffers")) return FALSE;
  return real.FlushFileBuffers(file);
}

BOOL WINAPI close_handle(HANDLE file) {
  if (counted("CloseHandle")) {
    // The handle is released even when closing reports an error.
    DWORD error = GetLastError();
    real.CloseHandle(file);
    SetLastError(error);
    return FALSE;
  }
  return real.CloseHandle(file);
}

BOOL WINAPI file_size(HANDLE file, PLARGE_INTEGER size) {
  if (counted("GetFileSizeEx")) return FALSE;
  return real.GetFileSizeEx(file, size);
}

BOOL WINAPI set_end(HANDLE file) {
  if (counted("SetEndOfFile")) return FALSE;
  return real.SetEndOfFile(file);
}

BOOL WINAPI set_pointer(HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD from) {
  if (counted("SetFilePointerEx")) return FALSE;
  return real.SetFilePointerEx(file, to, at, from);
}

BOOL WINAPI set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (counted("SetFileInformationByHandle", static_cast<long>(kind))) return FALSE;
  if (no_handle_rename && kind == FileRenameInfo) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return real.SetFileInformationByHandle(file, kind, info, size);
}

BOOL WINAPI get_information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  if (counted("GetFileInformationByHandle")) return FALSE;
  return real.GetFileInformationByHandle(file, info);
}

BOOL WINAPI get_information_ex(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                               DWORD size) {
  if (counted("GetFileInformationByHandleEx", static_cast<long>(kind))) return FALSE;
  return real.GetFileInformationByHandleEx(file, kind, info, size);
}

DWORD WINAPI file_type(HANDLE file) {
  if (counted("GetFileType")) return FILE_TYPE_UNKNOWN;
  return real.GetFileType(file);
}

DWORD WINAPI final_path(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
  if (counted("GetFinalPathNameByHandleW")) return 0;
  return real.GetFinalPathNameByHandleW(file, path, size, flags);
}

DWORD WINAPI full_path(LPCWSTR name, DWORD size, LPWSTR path, LPWSTR* file_part) {
  if (counted("GetFullPathNameW")) return 0;
  return real.GetFullPathNameW(name, size, path, file_part);
}

DWORD WINAPI file_attributes(LPCWSTR name) {
  if (counted("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  return real.GetFileAttributesW(name);
}

DWORD WINAPI security_info(HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                           PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  // Returns the error rather than setting it.
  if (counted("GetSecurityInfo")) return GetLastError();
  return real.GetSecurityInfo(file, type, what, owner, group, dacl, sacl, descriptor);
}

BOOL WINAPI move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (counted("MoveFileExW")) return FALSE;
  return real.MoveFileExW(from, to, flags);
}

BOOL WINAPI delete_file(LPCWSTR name) {
  if (counted("DeleteFileW")) return FALSE;
  return real.DeleteFileW(name);
}

bool is_standard(HANDLE file) {
  return file == GetStdHandle(STD_OUTPUT_HANDLE) || file == GetStdHandle(STD_ERROR_HANDLE);
}

BOOL WINAPI console_mode(HANDLE file, LPDWORD mode) {
  if (counted("GetConsoleMode")) return FALSE;
  if (fake_console && is_standard(file)) {
    *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    return TRUE;
  }
  return real.GetConsoleMode(file, mode);
}

BOOL WINAPI write_console(HANDLE file, const VOID* text, DWORD units, LPDWORD written,
                          LPVOID reserved) {
  if (counted("WriteConsoleW")) return FALSE;
  if (!fake_console) return real.WriteConsoleW(file, text, units, written, reserved);
  char bytes[4 * 1024 * 3];
  int size = WideCharToMultiByte(CP_UTF8, 0, static_cast<const wchar_t*>(text),
                                 static_cast<int>(units), bytes, sizeof bytes, nullptr, nullptr);
  DWORD put = 0;
  if (size <= 0 || !real.WriteFile(file, bytes, static_cast<DWORD>(size), &put, nullptr))
    return FALSE;
  *written = units;
  return TRUE;
}

}  // namespace

void install_windows_faults(WindowsCalls& table) {
  const char* at = getenv("MIVO_FAULT_AT");
  const char* trace_path = getenv("MIVO_FAULT_TRACE");
  if (at == nullptr && trace_path == nullptr) return;
  real = table;
  if (at != nullptr) fault_at = strtoull(at, nullptr, 10);
  if (const char* kind = getenv("MIVO_FAULT_KIND")) fault_error = error_named(kind);
  no_handle_rename = getenv("MIVO_FAULT_NO_HANDLE_RENAME") != nullptr;
  fake_console = getenv("MIVO_FAULT_CONSOLE") != nullptr;
  if (trace_path != nullptr)
    trace = ::CreateFileA(trace_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  table = {create_file,        read_file, write_file,  flush_file,      close_handle,
           file_size,          set_end,   set_pointer, set_information, get_information,
           get_information_ex, file_type, final_path,  full_path,       file_attributes,
           security_info,      move_file, delete_file, console_mode,    write_console};
}
