// set_security.exe FILE SDDL: gives FILE the discretionary ACL that the security descriptor
// string SDDL holds, protected from the folder's inherited entries, as a person does who shares
// a ledger with some users only. Exits 2 when that cannot be done.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sddl.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[2], SDDL_REVISION_1, &security,
                                                            nullptr))
    return 2;
  BOOL ok = SetFileSecurityW(
      argv[1], DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, security);
  LocalFree(security);
  return ok ? 0 : 2;
}
