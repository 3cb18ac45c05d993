#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

// Synthetic mouse and keyboard input on the local desktop. Keys are named in lower case: "a" … "z", "0" … "9",
// "f1" … "f12", "enter", "space", "backspace", "tab", "esc", "delete", "insert", "home", "end", "pageup", "pagedown",
// "up", "down", "left", "right", the modifiers "shift", "ctrl", "alt" and "cmd" (the Windows or Super key), and the
// punctuation keys ",", ".", "/", ";", "'", "[", "]", "\\", "-", "=". Mouse buttons are "left", "right" and "center";
// the wheel scrolls "up" or "down". Events go to the desktop the calling thread is attached to.
namespace dravonik::platform {

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Presses (down) or releases the named key.
  virtual Result<> KeyToggle(std::string_view key, bool down) = 0;
  // Presses the modifiers in the given order, presses and releases the key, then releases the modifiers in reverse.
  virtual Result<> KeyTap(std::string_view key, std::span<const std::string_view> modifiers) = 0;
  // Presses (down) or releases the named mouse button.
  virtual Result<> MouseToggle(std::string_view button, bool down) = 0;
  // One notch of the vertical wheel, "up" or "down".
  virtual Result<> Scroll(std::string_view direction) = 0;
  // Moves the pointer to desktop coordinates (origin at the primary display's top-left corner).
  virtual Result<> SetCursorPos(std::int32_t x, std::int32_t y) = 0;
  // Raises (show) or lowers the local pointer's display count and returns the new count; the pointer is visible while
  // the count is 0 or more. The count starts at 0.
  virtual int ShowCursor(bool show) = 0;
};

// A new injector on the system's input. On X11 it connects to $DISPLAY at its first use; without a display every
// operation does nothing.
std::unique_ptr<InputInjector> NewInputInjector();

}  // namespace dravonik::platform
