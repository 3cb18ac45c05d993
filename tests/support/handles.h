#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>

namespace dravonik {

// The handles the process holds. GetProcessHandleCount is not kept under Wine, so handle values are asked about one
// by one (they step by 4 and are given out lowest first), up to a long stretch of unused ones.
inline int CountHandles() {
  int count = 0;
  int unused = 0;
  for (std::uintptr_t value = 4; unused < 1024; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      unused = 0;
    } else {
      ++unused;
    }
  }
  return count;
}

// Tells whether the process's handles piled up between its creation and Grew().
class HandleGrowth {
 public:
  HandleGrowth() : count_(CountHandles()) {}

  // True when more than `allowed` handles are left open now than at the start.
  bool Grew(int allowed) const { return CountHandles() > count_ + allowed; }

 private:
  int count_;
};

}  // namespace dravonik
#endif
