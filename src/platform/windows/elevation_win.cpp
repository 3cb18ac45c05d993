/*
 * Tells whether the process has administrator rights by trying an operation that needs them, and
 * starts programs through the shell with a request for elevation.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

bool ElevationRequired() { return true; }

// Opening the first physical disk for reading needs administrator rights.
bool IsAdmin() {
  const HANDLE disk = CreateFileW(L"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) return false;
  CloseHandle(disk);
  return true;
}

long ShellRunAs(const std::string& path, const std::string& parameters, const std::string& folder) {
  const std::wstring file = Widen(path);
  const std::wstring params = Widen(parameters);
  const std::wstring directory = Widen(folder);
  const HINSTANCE result = ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), directory.c_str(), SW_NORMAL);
  // The handle is really a number: above 32 means the program was started, anything lower is an
  // error code, such as 5 for access denied.
  return static_cast<long>(reinterpret_cast<INT_PTR>(result));
}

}  // namespace dravonik::platform
