/*
 * Reports a fixed system name and the computer's DNS host name, asking Windows first for the size
 * and then for the text.
 */
#include <windows.h>

#include "platform/system_info.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

std::string OsName() { return "windows"; }
std::string OsDisplayName() { return "Windows"; }

Result<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size))
    return Failf("GetComputerNameEx: {}", SystemErrorText(GetLastError()));
  // On success size no longer counts the terminator, so this cuts it off.
  name.resize(size);
  return Narrow(name);
}

}  // namespace dravonik::platform
