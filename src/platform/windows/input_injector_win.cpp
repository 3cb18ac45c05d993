#include <windows.h>

#include <utility>
#include <vector>

#include "platform/input_injector.h"

// Input through SendInput with virtual-key codes (plus their scan codes, for programs that read those), the pointer
// through user32's SetCursorPos and ShowCursor.
namespace dravonik::platform {
namespace {

struct VirtualKey {
  WORD code = 0;
  bool extended = false;  // keys of the navigation block, the arrows and the Windows key
};

VirtualKey virtualKeyOf(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return {static_cast<WORD>('A' + (c - 'a'))};
    if (c >= '0' && c <= '9') return {static_cast<WORD>(c)};
    switch (c) {
      case ',':
        return {VK_OEM_COMMA};
      case '.':
        return {VK_OEM_PERIOD};
      case '/':
        return {VK_OEM_2};
      case ';':
        return {VK_OEM_1};
      case '\'':
        return {VK_OEM_7};
      case '[':
        return {VK_OEM_4};
      case ']':
        return {VK_OEM_6};
      case '\\':
        return {VK_OEM_5};
      case '-':
        return {VK_OEM_MINUS};
      case '=':
        return {VK_OEM_PLUS};
      default:
        return {};
    }
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return {};
      number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 12 ? VirtualKey{static_cast<WORD>(VK_F1 + number - 1)} : VirtualKey{};
  }
  static constexpr std::pair<std::string_view, VirtualKey> named[] = {
      {"enter", {VK_RETURN}},        {"space", {VK_SPACE}},
      {"backspace", {VK_BACK}},      {"tab", {VK_TAB}},
      {"esc", {VK_ESCAPE}},          {"delete", {VK_DELETE, true}},
      {"insert", {VK_INSERT, true}}, {"home", {VK_HOME, true}},
      {"end", {VK_END, true}},       {"pageup", {VK_PRIOR, true}},
      {"pagedown", {VK_NEXT, true}}, {"up", {VK_UP, true}},
      {"down", {VK_DOWN, true}},     {"left", {VK_LEFT, true}},
      {"right", {VK_RIGHT, true}},   {"shift", {VK_SHIFT}},
      {"ctrl", {VK_CONTROL}},        {"alt", {VK_MENU}},
      {"cmd", {VK_LWIN, true}},
  };
  for (const auto& [key, value] : named) {
    if (key == name) return value;
  }
  return {};
}

INPUT keyInput(VirtualKey key, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key.code;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key.code, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (key.extended ? KEYEVENTF_EXTENDEDKEY : 0);
  return input;
}

INPUT mouseInput(DWORD flags, DWORD data = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  input.mi.mouseData = data;
  return input;
}

Result<> send(std::vector<INPUT>& inputs) {
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) return Failf("SendInput failed: error {}", GetLastError());
  return {};
}

class WindowsInputInjector : public InputInjector {
 public:
  Result<> KeyToggle(std::string_view key, bool down) override {
    const VirtualKey code = virtualKeyOf(key);
    if (code.code == 0) return Failf("unknown key: {}", key);
    std::vector<INPUT> inputs = {keyInput(code, down)};
    return send(inputs);
  }

  Result<> KeyTap(std::string_view key, std::span<const std::string_view> modifiers) override {
    const VirtualKey code = virtualKeyOf(key);
    if (code.code == 0) return Failf("unknown key: {}", key);
    std::vector<VirtualKey> held;
    for (std::string_view modifier : modifiers) {
      const VirtualKey modifierCode = virtualKeyOf(modifier);
      if (modifierCode.code == 0) return Failf("unknown key: {}", modifier);
      held.push_back(modifierCode);
    }
    std::vector<INPUT> inputs;
    for (VirtualKey modifierCode : held) inputs.push_back(keyInput(modifierCode, true));
    inputs.push_back(keyInput(code, true));
    inputs.push_back(keyInput(code, false));
    for (auto it = held.rbegin(); it != held.rend(); ++it) inputs.push_back(keyInput(*it, false));
    return send(inputs);
  }

  Result<> MouseToggle(std::string_view button, bool down) override {
    DWORD flags = 0;
    if (button == "left") flags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    if (button == "right") flags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    if (button == "center") flags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    if (flags == 0) return Failf("unknown button: {}", button);
    std::vector<INPUT> inputs = {mouseInput(flags)};
    return send(inputs);
  }

  Result<> Scroll(std::string_view direction) override {
    int delta = 0;
    if (direction == "up") delta = WHEEL_DELTA;
    if (direction == "down") delta = -WHEEL_DELTA;
    if (delta == 0) return Failf("unknown scroll direction: {}", direction);
    std::vector<INPUT> inputs = {mouseInput(MOUSEEVENTF_WHEEL, static_cast<DWORD>(delta))};
    return send(inputs);
  }

  Result<> SetCursorPos(std::int32_t x, std::int32_t y) override {
    if (!::SetCursorPos(x, y)) return Failf("SetCursorPos failed: error {}", GetLastError());
    return {};
  }

  int ShowCursor(bool show) override { return ::ShowCursor(show ? TRUE : FALSE); }
};

}  // namespace

std::unique_ptr<InputInjector> NewInputInjector() { return std::make_unique<WindowsInputInjector>(); }


}  // namespace dravonik::platform
