#pragma once

#include <windows.h>

namespace dravonik::tray::win32 {

// The tray's hidden window, which owns the notification icon and its menu, and the message the icon sends it (its
// lParam is the mouse message, WM_RBUTTONUP opens the menu).
inline constexpr wchar_t kWindowClass[] = L"DravonikAgentTray";
inline constexpr UINT kIconMessage = WM_APP + 1;
// The first menu item's command identifier; the others follow in menu order (separators have none).
inline constexpr UINT kFirstCommand = 1000;

}  // namespace dravonik::tray::win32
