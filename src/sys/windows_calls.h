#pragma once

// The Win32 calls of the file layer. A test build (MIVO_WINDOWS_FAULTS) makes each through a
// table that its fault hook may change, so that any of them can be made to fail; a release
// build calls them directly and holds no table.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>  // needs windows.h before it

#if defined(MIVO_WINDOWS_FAULTS)
struct WindowsCalls {
  decltype(&::CreateFileW) CreateFileW;
  decltype(&::ReadFile) ReadFile;
  decltype(&::WriteFile) WriteFile;
  decltype(&::FlushFileBuffers) FlushFileBuffers;
  decltype(&::CloseHandle) CloseHandle;
  decltype(&::GetFileSizeEx) GetFileSizeEx;
  decltype(&::SetEndOfFile) SetEndOfFile;
  decltype(&::SetFilePointerEx) SetFilePointerEx;
  decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
  decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
  decltype(&::GetFileType) GetFileType;
  decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
  decltype(&::GetFullPathNameW) GetFullPathNameW;
  decltype(&::GetFileAttributesW) GetFileAttributesW;
  decltype(&::GetSecurityInfo) GetSecurityInfo;
  decltype(&::MoveFileExW) MoveFileExW;
  decltype(&::DeleteFileW) DeleteFileW;
  decltype(&::GetConsoleMode) GetConsoleMode;
  decltype(&::WriteConsoleW) WriteConsoleW;
};

// The table the file layer calls through.
extern WindowsCalls windows_calls;

// Defined by the test build's fault hook: changes the table before the first call is made.
void install_windows_faults(WindowsCalls& calls);

#define MIVO_WIN(name) windows_calls.name
#else
#define MIVO_WIN(name) ::name
#endif
