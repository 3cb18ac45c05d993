#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>

namespace dravonik {

// Tells whether the process's handles piled up between its creation and Grew(): by the handle count, and (where the
// count is not kept, as under Wine) by the value a new handle gets, which climbs while old ones stay open.
class HandleGrowth {
 public:
  HandleGrowth() : count_(count()), handle_(probe()) {}

  // True when more than `allowed` handles are left open now than at the start.
  bool Grew(int allowed) const {
    return count() > count_ + static_cast<DWORD>(allowed) || probe() >= handle_ + std::uintptr_t(allowed) * 4;
  }

 private:
  static DWORD count() {
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return handles;
  }
  // The value of a handle opened and closed at once (values step by 4).
  static std::uintptr_t probe() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(event);
    return reinterpret_cast<std::uintptr_t>(event);
  }

  DWORD count_;
  std::uintptr_t handle_;
};

}  // namespace dravonik
#endif
