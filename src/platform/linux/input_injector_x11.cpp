#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_injector.h"
#include "platform/linux/x11_displays.h"

// Input through the XTEST extension on $DISPLAY, the pointer hidden with XFIXES. Xlib's default handlers end the
// process on a protocol error or a broken connection: this connection's errors are swallowed instead, and a broken
// connection is dropped and opened again at the next call.
namespace dravonik::platform {
namespace {

KeySym keySymOf(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    switch (c) {
      case ',':
        return XK_comma;
      case '.':
        return XK_period;
      case '/':
        return XK_slash;
      case ';':
        return XK_semicolon;
      case '\'':
        return XK_apostrophe;
      case '[':
        return XK_bracketleft;
      case ']':
        return XK_bracketright;
      case '\\':
        return XK_backslash;
      case '-':
        return XK_minus;
      case '=':
        return XK_equal;
      default:
        return NoSymbol;
    }
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return NoSymbol;
      number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 12 ? XK_F1 + (number - 1) : NoSymbol;
  }
  static constexpr std::pair<std::string_view, KeySym> named[] = {
      {"enter", XK_Return},   {"space", XK_space},   {"backspace", XK_BackSpace}, {"tab", XK_Tab},
      {"esc", XK_Escape},     {"delete", XK_Delete}, {"insert", XK_Insert},       {"home", XK_Home},
      {"end", XK_End},        {"pageup", XK_Prior},  {"pagedown", XK_Next},       {"up", XK_Up},
      {"down", XK_Down},      {"left", XK_Left},     {"right", XK_Right},         {"shift", XK_Shift_L},
      {"ctrl", XK_Control_L}, {"alt", XK_Alt_L},     {"cmd", XK_Super_L},
  };
  for (const auto& [key, sym] : named) {
    if (key == name) return sym;
  }
  return NoSymbol;
}

unsigned int buttonOf(std::string_view name) {
  if (name == "left") return 1;
  if (name == "center") return 2;
  if (name == "right") return 3;
  return 0;
}

class X11InputInjector : public InputInjector {
 public:
  X11InputInjector() = default;
  ~X11InputInjector() override {
    std::lock_guard lock(mutex_);
    if (display_ != nullptr && hidden_ && !lost_) XFixesShowCursor(display_, DefaultRootWindow(display_));
    closeDisplay();
  }
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  Result<> KeyToggle(std::string_view key, bool down) override {
    std::lock_guard lock(mutex_);
    const Result<KeyCode> code = keyCodeOf(key);
    if (!code) return Fail(code.error());
    XTestFakeKeyEvent(display_, *code, down ? True : False, CurrentTime);
    return flush();
  }

  Result<> KeyTap(std::string_view key, std::span<const std::string_view> modifiers) override {
    // Every name is checked before the first lookup on the server.
    if (keySymOf(key) == NoSymbol) return Failf("unknown key: {}", key);
    for (std::string_view modifier : modifiers) {
      if (keySymOf(modifier) == NoSymbol) return Failf("unknown key: {}", modifier);
    }
    std::lock_guard lock(mutex_);
    const Result<KeyCode> code = keyCodeOf(key);
    if (!code) return Fail(code.error());
    std::vector<KeyCode> held;
    for (std::string_view modifier : modifiers) {
      const Result<KeyCode> modifierCode = keyCodeOf(modifier);
      if (!modifierCode) return Fail(modifierCode.error());
      held.push_back(*modifierCode);
    }
    for (KeyCode modifierCode : held) XTestFakeKeyEvent(display_, modifierCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, *code, True, CurrentTime);
    XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    return flush();
  }

  Result<> MouseToggle(std::string_view button, bool down) override {
    const unsigned int number = buttonOf(button);
    if (number == 0) return Failf("unknown button: {}", button);
    std::lock_guard lock(mutex_);
    if (!connect()) return Fail("no X display");
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    return flush();
  }

  Result<> Scroll(std::string_view direction) override {
    unsigned int number = 0;
    if (direction == "up") number = 4;
    if (direction == "down") number = 5;
    if (number == 0) return Failf("unknown scroll direction: {}", direction);
    std::lock_guard lock(mutex_);
    if (!connect()) return Fail("no X display");
    XTestFakeButtonEvent(display_, number, True, CurrentTime);
    XTestFakeButtonEvent(display_, number, False, CurrentTime);
    return flush();
  }

  Result<> SetCursorPos(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return Fail("no X display");
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    return flush();
  }

  int ShowCursor(bool show) override {
    std::lock_guard lock(mutex_);
    count_ += show ? 1 : -1;
    const bool hide = count_ < 0;
    // A new connection takes the state of the count by itself (XFIXES counts hides, so none may be doubled).
    if (connect() && fixes_ && hide != hidden_) {
      if (hide) {
        XFixesHideCursor(display_, DefaultRootWindow(display_));
      } else {
        XFixesShowCursor(display_, DefaultRootWindow(display_));
      }
      if (flush()) hidden_ = hide;
    }
    return count_;
  }

 private:
  // Opens the connection when there is none (or the last one broke). Holds mutex_.
  bool connect() {
    if (display_ != nullptr && lost_) closeDisplay();
    if (display_ != nullptr) return true;
    Display* display = x11::OpenOwnDisplay(&lost_);
    if (display == nullptr) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      x11::CloseOwnDisplay(display);
      return false;
    }
    fixes_ = XFixesQueryExtension(display, &event, &error) == True;
    if (fixes_) {
      major = 4;
      minor = 0;
      XFixesQueryVersion(display, &major, &minor);
      fixes_ = major >= 4;
    }
    display_ = display;
    // A new server has not hidden the pointer for this client yet; hide it there when the count says so.
    hidden_ = false;
    if (count_ < 0 && fixes_) {
      XFixesHideCursor(display_, DefaultRootWindow(display_));
      hidden_ = true;
    }
    return true;
  }

  void closeDisplay() {
    x11::CloseOwnDisplay(display_);
    display_ = nullptr;
  }

  // The key code for a key name on the connected server. The first lookup on a connection fetches the server's
  // keyboard mapping, so it can be the call that finds the connection broken. Holds mutex_.
  Result<KeyCode> keyCodeOf(std::string_view name) {
    const KeySym sym = keySymOf(name);
    if (sym == NoSymbol) return Failf("unknown key: {}", name);
    if (!connect()) return Fail("no X display");
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (lost_) {
      closeDisplay();
      return Fail("X connection lost");
    }
    if (code == 0) return Failf("unknown key: {}", name);
    return code;
  }

  // Sends the queued requests and waits for the server to handle them.
  Result<> flush() {
    XSync(display_, False);
    if (lost_) {
      closeDisplay();
      return Fail("X connection lost");
    }
    return {};
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool lost_ = false;
  bool fixes_ = false;
  bool hidden_ = false;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<InputInjector> NewInputInjector() { return std::make_unique<X11InputInjector>(); }


}  // namespace dravonik::platform
