#include "input/keyboard.h"

#include <string>
#include <vector>

#include "input/key_codes.h"

namespace dravonik::input {

Result<> KeyboardController::SendKeyWithModifiers(std::string_view code, bool down, bool ctrl, bool shift, bool alt) {
  const std::string key = mapKeyCode(code);
  if (key.empty()) return Failf("unknown key code: {}", code);
  if (key == "ctrl" || key == "shift" || key == "alt" || key == "cmd") {
    (void)injector.KeyToggle(key, down);
    return {};
  }
  const bool modified = ctrl || shift || alt;
  if (!modified) {
    (void)injector.KeyToggle(key, down);
    return {};
  }
  if (!down) return {};
  std::vector<std::string_view> modifiers;
  if (ctrl) modifiers.push_back("ctrl");
  if (shift) modifiers.push_back("shift");
  if (alt) modifiers.push_back("alt");
  (void)injector.KeyTap(key, modifiers);
  return {};
}

}  // namespace dravonik::input
