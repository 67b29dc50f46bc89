// hold_open.exe FILE SHARE: holds FILE open for reading and writing, as another program (an
// editor, a spreadsheet, a backup program) would, sharing it as SHARE says ("r", "w" and "d"
// for FILE_SHARE_READ, _WRITE and _DELETE), until FILE.stop exists. FILE.held exists while it
// is held. Exits 2 when the file cannot be opened.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  std::wstring name = argv[1], share_text = argv[2];
  DWORD share = 0;
  if (share_text.find(L'r') != std::wstring::npos) share |= FILE_SHARE_READ;
  if (share_text.find(L'w') != std::wstring::npos) share |= FILE_SHARE_WRITE;
  if (share_text.find(L'd') != std::wstring::npos) share |= FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  HANDLE held = CreateFileW((name + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(held);
  while (GetFileAttributesW((name + L".stop").c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  CloseHandle(file);
  DeleteFileW((name + L".held").c_str());
  DeleteFileW((name + L".stop").c_str());
  return 0;
}
