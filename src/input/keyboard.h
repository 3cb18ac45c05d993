#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/input_injector.h"

namespace dravonik::input {

// Turns the controller's key events (browser key codes plus the modifier flags) into key presses.
class KeyboardController {
 public:
  explicit KeyboardController(platform::InputInjector& system) : injector(system) {}

  // A modifier key is pressed or released as it comes. Any other key goes down alone when no flag is set, and as one
  // whole keystroke with the flagged modifiers held ("ctrl", "shift", "alt") when some are; the release of such a
  // keystroke injects nothing.
  Result<> SendKeyWithModifiers(std::string_view code, bool down, bool ctrl, bool shift, bool alt);

 private:
  platform::InputInjector& injector;
};

}  // namespace dravonik::input
