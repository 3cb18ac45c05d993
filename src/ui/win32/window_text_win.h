#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/strings_win.h"

namespace dravonik::ui {

// The text of a window or control, as UTF-8.
inline std::string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
  return platform::Narrow(text);
}

}  // namespace dravonik::ui
