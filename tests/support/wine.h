#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace dravonik {

// True when this Windows program runs under Wine (whose ntdll exports wine_get_version).
inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace dravonik
