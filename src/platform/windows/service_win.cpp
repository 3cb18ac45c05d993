#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>

#include "platform/service.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

// The service control manager starts services as children of services.exe: look at the parent process's image name.
Result<bool> StartedAsService() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Failf("process snapshot: {}", SystemErrorText(GetLastError()));

  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool foundSelf = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      foundSelf = true;
      break;
    }
  }
  bool parentIsServices = false;
  if (foundSelf) {
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        parentIsServices = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  if (!foundSelf) return Fail("process snapshot: own process not listed");
  return parentIsServices;
}

}  // namespace dravonik::platform
