#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "platform/input_injector.h"

namespace dravonik::input {

// Moves the pointer, presses mouse buttons and scrolls in pixels of the captured screen, and hides the local pointer
// while a controller is connected.
class MouseController {
 public:
  MouseController(std::int64_t width, std::int64_t height, platform::InputInjector& system);

  // Pixels, rounded half away from zero and clamped to the screen.
  Result<> Move(double x, double y);
  // Fractions of the screen's width and height.
  Result<> MoveRelative(double x, double y);
  // "left", "right" or "middle"; otherwise "unknown button: <name>".
  Result<> Click(std::string_view button, bool down);
  // One notch up for a positive amount, one down for a negative one.
  Result<> Scroll(std::int64_t amount);
  void HideCursor();
  void ShowCursor();
  bool IsCursorHidden() const { return cursorHidden.load(); }
  // Takes over a pointer that the controller this one replaces has hidden: ShowCursor then shows it again.
  void AdoptHiddenCursor() { cursorHidden = true; }

 private:
  void setCursor(double x, double y);

  platform::InputInjector& injector;
  std::int64_t screenWidth;
  std::int64_t screenHeight;
  std::mutex cursorMutex;  // one hide or show sequence at a time
  std::atomic<bool> cursorHidden{false};
};

}  // namespace dravonik::input
