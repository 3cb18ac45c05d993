#include <windows.h>

#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {
namespace {

constexpr ACCESS_MASK kDesktopAllAccess = 0x1FF;  // DESKTOP_READOBJECTS ... DESKTOP_SWITCHDESKTOP

// The handles SwitchToInputDesktop keeps open: the desktop this thread was last attached to, and the last desktop it
// switched to without being attached. Each is closed once a newer one replaces it (never while it is the thread's
// desktop), so frequent switches do not pile up handles.
thread_local HDESK attachedDesktop = nullptr;
thread_local HDESK switchedDesktop = nullptr;

void keep(HDESK& slot, HDESK desktop) {
  if (HDESK previous = std::exchange(slot, desktop); previous != nullptr && previous != desktop) CloseDesktop(previous);
}

Result<std::string> getDesktopName(HDESK desktop) {
  DWORD needed = 0;
  GetUserObjectInformationW(desktop, UOI_NAME, nullptr, 0, &needed);
  if (needed == 0) return Fail("failed to get desktop name length");
  std::vector<wchar_t> name(needed, L'\0');  // twice the bytes needed, in 16-bit units
  if (!GetUserObjectInformationW(desktop, UOI_NAME, name.data(), needed * 2, &needed)) {
    return Failf("failed to get desktop name: {}", SystemErrorText(GetLastError()));
  }
  name.back() = L'\0';
  return Narrow(name.data());
}

}  // namespace

Result<std::string> GetInputDesktop() {
  HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (desktop == nullptr) return Failf("failed to open input desktop: {}", SystemErrorText(GetLastError()));
  auto name = getDesktopName(desktop);
  CloseDesktop(desktop);
  return name;
}

Result<> SwitchToInputDesktop() {
  HDESK desktop = OpenInputDesktop(0, TRUE, kDesktopAllAccess);
  if (desktop == nullptr) return Failf("failed to open input desktop: {}", SystemErrorText(GetLastError()));
  if (SetThreadDesktop(desktop)) {
    keep(attachedDesktop, desktop);
    return {};
  }
  if (SwitchDesktop(desktop)) {
    keep(switchedDesktop, desktop);
    return {};
  }
  const DWORD error = GetLastError();
  CloseDesktop(desktop);
  return Failf("failed to switch desktop: {}", SystemErrorText(error));
}

}  // namespace dravonik::platform
