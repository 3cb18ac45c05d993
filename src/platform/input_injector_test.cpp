/*
 * Checks synthetic input by what arrives at the other end: the tests inject keys, buttons, wheel
 * steps and pointer moves, then compare what a window or the system reports. The name checks run
 * on both platforms; the rest is split into an X11 half and a Windows half. On X11 a fixture
 * starts its own server, sets DISPLAY and reads events over a second connection. On Windows one
 * window serves the suite, and its window procedure appends text records to a shared list while
 * the test pumps messages. Both fixtures arrange focus and pointer position before a test injects
 * anything.
 */
#include "platform/input_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/key_codes.h"
#include "tests/support/environment.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/xvfb.h"
#endif

namespace dravonik::platform {
namespace {

using testing::ElementsAre;

// Every key name the keyboard controller can hand over: the names of all browser key codes it knows.
std::vector<std::string> allKeyNames() {
  // These are browser key codes, 26 letters + 10 digits + 12 function keys + 33 others = 81, which
  // the controller's own mapping then turns into injector names.
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Digit") + c);
  for (int i = 1; i <= 12; ++i) codes.push_back("F" + std::to_string(i));
  for (const char* code :
       {"Enter",       "Space",        "Backspace",  "Tab",         "Escape",       "Delete",    "Insert",
        "Home",        "End",          "PageUp",     "PageDown",    "ArrowUp",      "ArrowDown", "ArrowLeft",
        "ArrowRight",  "ShiftLeft",    "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",   "AltRight",
        "MetaLeft",    "MetaRight",    "Comma",      "Period",      "Slash",        "Semicolon", "Quote",
        "BracketLeft", "BracketRight", "Backslash",  "Minus",       "Equal"}) {
    codes.push_back(code);
  }
  std::vector<std::string> names;
  // Left and right modifiers map to one name, for instance ShiftLeft and ShiftRight, so the set
  // drops the second. The vector keeps the order of first appearance.
  std::set<std::string> seen;
  for (const std::string& code : codes) {
    std::string name = input::mapKeyCode(code);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

// Names are checked before anything reaches the system, so these hold with or without a desktop.
TEST(InputInjectorNames, UnknownNamesFailWithTheirName) {
  std::unique_ptr<InputInjector> injector = NewInputInjector();
  // The valid modifier comes first, so the error has to name the one that failed and not simply
  // the first in the list.
  const std::vector<std::string_view> bogus = {"ctrl", "hyper"};
  EXPECT_EQ(injector->KeyToggle("nosuchkey", true).error().text(), "unknown key: nosuchkey");
  EXPECT_EQ(injector->KeyToggle("", false).error().text(), "unknown key: ");
  // Names are case sensitive: "a" is a key, "A" is not.
  EXPECT_EQ(injector->KeyToggle("A", true).error().text(), "unknown key: A");
  EXPECT_EQ(injector->KeyTap("f13", {}).error().text(), "unknown key: f13");
  EXPECT_EQ(injector->KeyTap("a", bogus).error().text(), "unknown key: hyper");
  EXPECT_EQ(injector->MouseToggle("middle", true).error().text(), "unknown button: middle");
  EXPECT_EQ(injector->MouseToggle("", false).error().text(), "unknown button: ");
  EXPECT_EQ(injector->Scroll("left").error().text(), "unknown scroll direction: left");
}

#ifndef _WIN32

// The keysym an X server with the default US keymap reports for a key name.
std::string expectedKeysym(const std::string& name) {
  // This test must come before the function key rule, so that the letter "f" stays "f" while "f5"
  // becomes "F5".
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return name;
  if (name.size() >= 2 && name[0] == 'f') return "F" + name.substr(1);
  // The modifiers are expected as their left-hand keys, since the names do not tell left from
  // right.
  static const std::pair<const char*, const char*> named[] = {
      {"enter", "Return"},   {"space", "space"},    {"backspace", "BackSpace"}, {"tab", "Tab"},
      {"esc", "Escape"},     {"delete", "Delete"},  {"insert", "Insert"},       {"home", "Home"},
      {"end", "End"},        {"pageup", "Prior"},   {"pagedown", "Next"},       {"up", "Up"},
      {"down", "Down"},      {"left", "Left"},      {"right", "Right"},         {"shift", "Shift_L"},
      {"ctrl", "Control_L"}, {"alt", "Alt_L"},      {"cmd", "Super_L"},         {",", "comma"},
      {".", "period"},       {"/", "slash"},        {";", "semicolon"},         {"'", "apostrophe"},
      {"[", "bracketleft"},  {"]", "bracketright"}, {"\\", "backslash"},        {"-", "minus"},
      {"=", "equal"},
  };
  for (const auto& [key, sym] : named) {
    if (name == key) return sym;
  }
  return "?";
}

// A private X server per test (the pointer and the keyboard focus are server-wide) with a window of the test that
// holds the focus, lies under the pointer and records what arrives.
class X11Input : public testing::Test {
 protected:
  struct KeyEvent {
    std::string what;  // "down Control_L", "up c"
    std::string text;  // XLookupString of a press
    unsigned int state = 0;
  };

  // The order matters: the server must run before DISPLAY can name it, and DISPLAY must be set
  // before the injector's first use, which is when it connects. The window must have the focus
  // before a test sends keys.
  void SetUp() override {
    server_.emplace("1280x1024x24");
    env_.emplace("DISPLAY", server_->Display());
    display_ = XOpenDisplay(server_->Display().c_str());
    ASSERT_NE(display_, nullptr);
    // At 0,0 and without a border, the window's coordinates equal the screen's, so a click at
    // 200,150 is also reported at 200,150.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    // X refuses to focus a window that is not viewable, so wait until the server reports it as
    // mapped.
    do {
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    // The injector uses a separate connection, and the server gives no order between two
    // connections. Waiting here makes sure that the focus request was handled before any injected
    // key.
    XSync(display_, False);
    injector_ = NewInputInjector();
    // Moves the pointer to the middle of the 400 x 300 window, and makes the injector connect
    // while DISPLAY names this server.
    ASSERT_TRUE(injector_->SetCursorPos(200, 150).has_value());
  }

  // Closes both client connections while the server still runs; the server itself ends later, with
  // the fixture's members. The null check matters because TearDown also runs after a failed
  // assertion in SetUp.
  void TearDown() override {
    injector_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // What reached the window so far. The injector waits until the server has handled its requests, so one round trip
  // of this connection brings every event they caused.
  std::vector<KeyEvent> keyEvents() {
    std::vector<KeyEvent> events;
    // Draining empties the queue, so button events that arrived in the meantime are dropped here.
    for (XEvent& event : drain()) {
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      // Index 0 asks for the unshifted keysym, so Shift with the A key still reads "a" in `what`.
      // The effect of the modifiers shows in `text` and `state`.
      const char* sym = XKeysymToString(XLookupKeysym(&event.xkey, 0));
      // X reports the modifier state from just before the event. The press of Control itself
      // therefore lacks ControlMask, while the next key's press has it.
      KeyEvent key{std::string(event.type == KeyPress ? "down " : "up ") + (sym != nullptr ? sym : "?"), "",
                   event.xkey.state};
      if (event.type == KeyPress) {
        char text[16] = {};
        // XLookupString does not end the text with a zero, so the returned length decides how much
        // is taken. It is 0 for keys without text, such as F5.
        const int length = XLookupString(&event.xkey, text, sizeof text, nullptr, nullptr);
        key.text.assign(text, static_cast<size_t>(length));
      }
      events.push_back(std::move(key));
    }
    return events;
  }

  // Formats each event as in "down 1 at 200,150", with the position relative to the window. Key
  // events in the queue are discarded, so a test that needs both kinds can't read them one after
  // the other.
  std::vector<std::string> buttonEvents() {
    std::vector<std::string> events;
    for (XEvent& event : drain()) {
      if (event.type == ButtonPress || event.type == ButtonRelease) {
        events.push_back(std::string(event.type == ButtonPress ? "down " : "up ") +
                         std::to_string(event.xbutton.button) + " at " + std::to_string(event.xbutton.x) + "," +
                         std::to_string(event.xbutton.y));
      }
    }
    return events;
  }

  // Asks the server for the position in root window coordinates, so the answer does not depend on
  // any event or on the test window's place.
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int x = -1, y = -1, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &windowX, &windowY, &mask);
    return {x, y};
  }

  // Members are destroyed in reverse order, so the injector goes before the environment setting
  // and the server it relies on.
  std::optional<Xvfb> server_;
  std::optional<ScopedEnv> env_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::unique_ptr<InputInjector> injector_;

 private:
  std::vector<XEvent> drain() {
    // False keeps the queued events; True would throw away the very events the caller wants.
    XSync(display_, False);
    std::vector<XEvent> events;
    // The XSync above has already brought the events in, so this loop ends when the queue is empty
    // and does not wait for more.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      events.push_back(event);
    }
    return events;
  }
};

TEST_F(X11Input, EveryKeyNameTogglesItsKey) {
  const std::vector<std::string> names = allKeyNames();
  EXPECT_EQ(names.size(), 77u);  // 81 codes, the left and right modifiers sharing a name
  for (const std::string& name : names) {
    ASSERT_TRUE(injector_->KeyToggle(name, true).has_value()) << name;
    ASSERT_TRUE(injector_->KeyToggle(name, false).has_value()) << name;
    // Reading after each key ties a wrong or surplus event to the name that caused it.
    const std::vector<KeyEvent> events = keyEvents();
    // Both entries are indexed below, so a different count has to end the test.
    ASSERT_EQ(events.size(), 2u) << name;
    const std::string sym = expectedKeysym(name);
    EXPECT_EQ(events[0].what, "down " + sym) << name;
    EXPECT_EQ(events[1].what, "up " + sym) << name;
    // No modifier stays pressed from an earlier key.
    EXPECT_EQ(events[0].state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), 0u) << name;
    if (name.size() == 1) {
      EXPECT_EQ(events[0].text, name) << name;
    }
  }
  // The loop above compares text for one-character names only. These named keys also produce text,
  // mostly control characters, which is checked here in the order of the list.
  std::vector<std::string> texts;
  for (const char* name : {"space", "enter", "tab", "backspace", "esc", "delete"}) {
    ASSERT_TRUE(injector_->KeyToggle(name, true).has_value());
    ASSERT_TRUE(injector_->KeyToggle(name, false).has_value());
    for (const KeyEvent& event : keyEvents()) {
      if (event.what.starts_with("down")) texts.push_back(event.text);
    }
  }
  EXPECT_THAT(texts, ElementsAre(" ", "\r", "\t", "\b", "\x1b", "\x7f"));
}

TEST_F(X11Input, TapHoldsTheModifiersAroundOneKeystroke) {
  const std::vector<std::string_view> ctrl = {"ctrl"};
  ASSERT_TRUE(injector_->KeyTap("c", ctrl).has_value());
  std::vector<KeyEvent> events = keyEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].what, "down Control_L");
  EXPECT_EQ(events[1].what, "down c");
  EXPECT_EQ(events[1].state & ControlMask, static_cast<unsigned int>(ControlMask));
  // Control with a letter gives the letter's low five bits: 'c' is 0x63, so the text is 0x03.
  EXPECT_EQ(events[1].text, "\x03");
  EXPECT_EQ(events[2].what, "up c");
  EXPECT_EQ(events[3].what, "up Control_L");

  const std::vector<std::string_view> three = {"ctrl", "shift", "alt"};
  ASSERT_TRUE(injector_->KeyTap("f5", three).has_value());
  events = keyEvents();
  std::vector<std::string> order;
  for (const KeyEvent& event : events) order.push_back(event.what);
  // The modifiers go down in the order given and come up in reverse, with a single keystroke
  // between them.
  EXPECT_THAT(order, ElementsAre("down Control_L", "down Shift_L", "down Alt_L", "down F5", "up F5", "up Alt_L",
                                 "up Shift_L", "up Control_L"));
  ASSERT_EQ(events.size(), 8u);
  // Index 3 is the F5 press, after three modifier presses, so its state must show all three masks
  // at once.
  EXPECT_EQ(events[3].state & (ShiftMask | ControlMask | Mod1Mask),
            static_cast<unsigned int>(ShiftMask | ControlMask | Mod1Mask));

  const std::vector<std::string_view> shift = {"shift"};
  ASSERT_TRUE(injector_->KeyTap("a", shift).has_value());
  events = keyEvents();
  ASSERT_EQ(events.size(), 4u);
  // Index 1 is the press of the A key; its text is upper case because Shift was already down.
  EXPECT_EQ(events[1].text, "A");

  // Without modifiers a tap is a press and a release.
  ASSERT_TRUE(injector_->KeyTap("7", {}).has_value());
  events = keyEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "7");
}

TEST_F(X11Input, UnknownKeysInjectNothing) {
  // The valid "ctrl" precedes the unknown name. If it were pressed before the whole list was
  // checked, an event would arrive here and Control would stay down.
  const std::vector<std::string_view> bogus = {"ctrl", "hyper"};
  EXPECT_FALSE(injector_->KeyTap("a", bogus).has_value());
  EXPECT_FALSE(injector_->KeyToggle("nosuchkey", true).has_value());
  EXPECT_TRUE(keyEvents().empty());
}

TEST_F(X11Input, ButtonsAndWheelReachTheWindowUnderThePointer) {
  // X numbers the buttons 1 left, 2 middle and 3 right, so this order yields 1, 2, 3.
  for (const char* button : {"left", "center", "right"}) {
    ASSERT_TRUE(injector_->MouseToggle(button, true).has_value());
    ASSERT_TRUE(injector_->MouseToggle(button, false).has_value());
  }
  // X has no wheel event in the core protocol: a notch up is a press and release of button 4, a
  // notch down of button 5. Five buttons with two events each make the ten entries below.
  ASSERT_TRUE(injector_->Scroll("up").has_value());
  ASSERT_TRUE(injector_->Scroll("down").has_value());
  EXPECT_THAT(
      buttonEvents(),
      ElementsAre("down 1 at 200,150", "up 1 at 200,150", "down 2 at 200,150", "up 2 at 200,150", "down 3 at 200,150",
                  "up 3 at 200,150", "down 4 at 200,150", "up 4 at 200,150", "down 5 at 200,150", "up 5 at 200,150"));

  // Near the lower left corner but still inside the 400 x 300 window, so the click is delivered to
  // it.
  ASSERT_TRUE(injector_->SetCursorPos(10, 290).has_value());
  ASSERT_TRUE(injector_->MouseToggle("left", true).has_value());
  ASSERT_TRUE(injector_->MouseToggle("left", false).has_value());
  EXPECT_THAT(buttonEvents(), ElementsAre("down 1 at 10,290", "up 1 at 10,290"));
}

TEST_F(X11Input, SetCursorPosMovesThePointerWithinTheScreen) {
  struct Case {
    std::int32_t x, y;
    std::pair<int, int> expected;
  };
  // The screen is 1280 x 1024, so the last pixel is 1279,1023. Positions beyond an edge end on
  // that edge: 5000,20000 gives 1279,1023 and -30,-1 gives 0,0.
  for (const Case& c : {Case{0, 0, {0, 0}}, Case{1279, 1023, {1279, 1023}}, Case{640, 17, {640, 17}},
                        Case{5000, 20000, {1279, 1023}}, Case{-30, -1, {0, 0}}}) {
    ASSERT_TRUE(injector_->SetCursorPos(c.x, c.y).has_value());
    EXPECT_EQ(pointer(), c.expected) << c.x << "," << c.y;
  }
}

TEST_F(X11Input, ShowCursorCounts) {
  EXPECT_EQ(injector_->ShowCursor(false), -1);
  EXPECT_EQ(injector_->ShowCursor(true), 0);
  EXPECT_EQ(injector_->ShowCursor(false), -1);
  // Hides add up: after two of them the count is -2, and it takes two shows to reach 0 again.
  EXPECT_EQ(injector_->ShowCursor(false), -2);
  EXPECT_EQ(injector_->ShowCursor(true), -1);
  EXPECT_EQ(injector_->ShowCursor(true), 0);
  // The count is not capped at 0; one more show gives 1.
  EXPECT_EQ(injector_->ShowCursor(true), 1);
  // The injector still works after hiding and showing.
  ASSERT_TRUE(injector_->SetCursorPos(33, 44).has_value());
  EXPECT_EQ(pointer(), std::make_pair(33, 44));
}

// Needs a server of its own that it can stop halfway, so it does without the fixture. By default
// Xlib ends the process when its connection breaks, so reaching the later checks is already part
// of the result.
TEST(X11InputServer, LostServerDoesNotEndTheProcess) {
  std::optional<Xvfb> server;
  server.emplace("640x480x24");
  ScopedEnv env("DISPLAY", server->Display());
  std::unique_ptr<InputInjector> injector = NewInputInjector();
  // Forces the connection to exist before the server goes away; an injector that was never used
  // would have nothing to lose.
  ASSERT_TRUE(injector->SetCursorPos(5, 5).has_value());
  EXPECT_EQ(injector->ShowCursor(false), -1);

  server.reset();
  // The first call after the loss reports the broken connection. Later calls fail as well, and by
  // the last check of this block the message is "no X display", since DISPLAY still names the
  // stopped server.
  EXPECT_EQ(injector->KeyToggle("a", true).error().text(), "X connection lost");
  EXPECT_FALSE(injector->KeyTap("c", {}).has_value());
  EXPECT_FALSE(injector->MouseToggle("left", true).has_value());
  EXPECT_FALSE(injector->Scroll("up").has_value());
  EXPECT_FALSE(injector->SetCursorPos(1, 1).has_value());
  // The display count goes on without a server: it was -1 before the loss, so a show gives 0 and
  // the next hide -1.
  EXPECT_EQ(injector->ShowCursor(true), 0);
  EXPECT_EQ(injector->ShowCursor(false), -1);
  EXPECT_EQ(injector->KeyToggle("a", true).error().text(), "no X display");

  // The next server is used by the same injector, and the destructor copes with connections old and new.
  Xvfb next("640x480x24");
  ScopedEnv nextEnv("DISPLAY", next.Display());
  EXPECT_TRUE(injector->SetCursorPos(7, 8).has_value());
  EXPECT_TRUE(injector->KeyTap("c", {}).has_value());
  // The count carried over to the new server: -1 from the hide above plus one show is 0.
  EXPECT_EQ(injector->ShowCursor(true), 0);
  // Destroyed by hand while the second server still runs. Left to the end of the scope, the
  // injector would outlive it, because locals are destroyed in reverse order.
  injector.reset();
}

// The names used here are valid, because an unknown name is reported before the display is looked
// at. ShowCursor has no error to return and keeps counting.
TEST(X11InputServer, NoDisplayFailsEveryOperation) {
  ScopedEnv env("DISPLAY", "");
  std::unique_ptr<InputInjector> injector = NewInputInjector();
  EXPECT_EQ(injector->KeyToggle("a", true).error().text(), "no X display");
  EXPECT_EQ(injector->KeyTap("a", {}).error().text(), "no X display");
  EXPECT_EQ(injector->MouseToggle("left", true).error().text(), "no X display");
  EXPECT_EQ(injector->Scroll("down").error().text(), "no X display");
  EXPECT_EQ(injector->SetCursorPos(1, 2).error().text(), "no X display");
  EXPECT_EQ(injector->ShowCursor(false), -1);
  EXPECT_EQ(injector->ShowCursor(true), 0);
}

#else  // _WIN32

// A foreground window of the test thread that records the input messages it receives. One window serves the suite:
// destroying one takes Wine about two seconds.
class WinInput : public testing::Test {
 protected:
  // Runs once for all tests of the suite, on the test thread. Windows delivers a window's messages
  // to the thread that created it, so the same thread must pump them later.
  static void SetUpTestSuite() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"DravonikInputTest";
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    RegisterClassW(&windowClass);
    // Topmost keeps other windows from covering the spot the tests click. A popup without a border
    // has its client area at 100,100, the window's own corner.
    window_ = CreateWindowExW(WS_EX_TOPMOST, L"DravonikInputTest", L"input test", WS_POPUP | WS_VISIBLE, 100, 100, 400,
                              300, nullptr, nullptr, instance, nullptr);
  }

  static void TearDownTestSuite() {
    // The window has to go first: a class can't be unregistered while a window of it exists.
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
    UnregisterClassW(L"DravonikInputTest", GetModuleHandleW(nullptr));
  }

  void SetUp() override {
    // A failed creation in the suite setup is caught here, in each test, before the handle is
    // used.
    ASSERT_NE(window_, nullptr);
    injector_ = NewInputInjector();
    // Screen position 300,250 minus the window's corner 100,100 gives 200,150, the client position
    // the mouse tests expect.
    ASSERT_TRUE(injector_->SetCursorPos(300, 250).has_value());
    ASSERT_TRUE(takeKeyboard()) << "the test window never got the keyboard";
  }

  // Makes the test window the one that receives keys, and clears the record. Windows of earlier tests (and of programs
  // they started) may still come and go while Wine handles them, and the X server may focus them; so this asks for the
  // foreground until a shift tap arrives here.
  bool takeKeyboard() {
    // Each attempt pumps for at least 150 ms, so giving up takes 7.5 seconds or more.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Windows may refuse this request or another window may take the foreground back, so success
      // is judged by the key test below and not by the return value.
      SetForegroundWindow(window_);
      SetFocus(window_);
      pumpFor(std::chrono::milliseconds(50));
      // Drops leftovers first, so that a shift release from an earlier attempt is less likely to
      // pass for this one.
      messages().clear();
      (void)injector_->KeyToggle("shift", true);
      (void)injector_->KeyToggle("shift", false);
      pumpFor(std::chrono::milliseconds(100));
      // 16 is VK_SHIFT. Looking for the release and not the press means that the probe is complete
      // and Shift is up again when the test begins.
      if (std::find(messages().begin(), messages().end(), "keyup 16") != messages().end()) {
        // Lets late messages arrive before the record is cleared; otherwise they would appear at
        // the front of the test's own list.
        pumpFor(std::chrono::milliseconds(50));
        messages().clear();
        return true;
      }
    }
    return false;
  }

  // Dispatches messages still in the queue, so that they are recorded now and cleared by the next
  // test's takeKeyboard.
  void TearDown() override { pumpFor(std::chrono::milliseconds(20)); }

  // Shared by the static window procedure and the tests. It needs no lock, because the procedure
  // runs on the test thread, inside pumpFor.
  static std::vector<std::string>& messages() {
    static std::vector<std::string> recorded;
    return recorded;
  }

  // Pumps the queue until `count` messages were recorded (or two seconds passed), then `settle` longer for any extra
  // ones, and returns and clears the record.
  std::vector<std::string> collect(size_t count, std::chrono::milliseconds settle = std::chrono::milliseconds(100)) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (messages().size() < count && std::chrono::steady_clock::now() < deadline)
      pumpFor(std::chrono::milliseconds(10));
    // Waits even when the count is already reached, so that a surplus message ends up in the
    // result and fails the comparison.
    pumpFor(settle);
    // Leaves an empty record behind, so the next collect sees only later messages.
    return std::exchange(messages(), {});
  }

  // Checks the time after the work, so the queue is pumped at least once even for a duration of
  // zero.
  static void pumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // Turns key presses into character messages. Without it no "char" record would ever
        // appear.
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      // Gives up the processor between rounds, so that waiting does not become a busy loop.
      Sleep(2);
    } while (std::chrono::steady_clock::now() < end);
  }

  // Static because the suite setup creates it before any test object exists; null before that and
  // after the teardown.
  static inline HWND window_ = nullptr;
  std::unique_ptr<InputInjector> injector_;

 private:
  // Turns each message of interest into one line of text, a kind and a number or position, which
  // the tests compare. It must be static, since Windows calls it without an object.
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The coordinates are signed 16-bit values relative to the client area. Without the cast to
    // short, a position of -5 would read as 65531.
    const auto point = [&] {
      return " at " + std::to_string(static_cast<short>(LOWORD(lParam))) + "," +
             std::to_string(static_cast<short>(HIWORD(lParam)));
    };
    switch (message) {
      case WM_KEYDOWN:
        messages().push_back("keydown " + std::to_string(wParam));
        return 0;
      case WM_KEYUP:
        messages().push_back("keyup " + std::to_string(wParam));
        return 0;
      // Alt and F10 arrive as system keys. Returning 0 keeps them from DefWindowProcW, which would
      // start menu handling and could swallow the keys that follow.
      case WM_SYSKEYDOWN:
        messages().push_back("syskeydown " + std::to_string(wParam));
        return 0;
      case WM_SYSKEYUP:
        messages().push_back("syskeyup " + std::to_string(wParam));
        return 0;
      case WM_CHAR:
        messages().push_back("char " + std::to_string(wParam));
        return 0;
      case WM_SYSCHAR:
        messages().push_back("syschar " + std::to_string(wParam));
        return 0;
      case WM_LBUTTONDOWN:
        messages().push_back("ldown" + point());
        return 0;
      case WM_LBUTTONUP:
        messages().push_back("lup" + point());
        return 0;
      case WM_MBUTTONDOWN:
        messages().push_back("mdown" + point());
        return 0;
      case WM_MBUTTONUP:
        messages().push_back("mup" + point());
        return 0;
      case WM_RBUTTONDOWN:
        messages().push_back("rdown" + point());
        return 0;
      case WM_RBUTTONUP:
        messages().push_back("rup" + point());
        return 0;
      case WM_MOUSEWHEEL:
        // The delta is signed: 120 for one notch up and -120 for one notch down.
        messages().push_back("wheel " + std::to_string(GET_WHEEL_DELTA_WPARAM(wParam)));
        return 0;
      default:
        // Everything else, such as creation and painting, needs the default handling; the window
        // would not work without it.
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }
};

// Builds the same text as the window procedure. key("keydown", 'A') is "keydown 65", because the
// virtual key of a letter is its upper case code.
std::string key(const char* what, int virtualKey) { return std::string(what) + " " + std::to_string(virtualKey); }

TEST_F(WinInput, KeyAndModifierTapArriveAsMessages) {
  ASSERT_TRUE(injector_->KeyToggle("a", true).has_value());
  ASSERT_TRUE(injector_->KeyToggle("a", false).has_value());
  // The virtual key is 65 for either case, while the character message carries the typed 'a', 97.
  // It comes before the release because TranslateMessage queues it while the press is being
  // handled.
  EXPECT_THAT(collect(3), ElementsAre(key("keydown", 'A'), key("char", 'a'), key("keyup", 'A')));

  const std::vector<std::string_view> ctrl = {"ctrl"};
  // Asks for the keyboard again, since another window may have taken the focus since the last
  // step; this also empties the record.
  ASSERT_TRUE(takeKeyboard());
  ASSERT_TRUE(injector_->KeyTap("c", ctrl).has_value());
  // Control with C types character 3, as on X11. The modifier is reported as the general
  // VK_CONTROL, not as its left-hand variant.
  EXPECT_THAT(collect(5), ElementsAre(key("keydown", VK_CONTROL), key("keydown", 'C'), key("char", 3),
                                      key("keyup", 'C'), key("keyup", VK_CONTROL)));

  const std::vector<std::string_view> shift = {"shift"};
  ASSERT_TRUE(takeKeyboard());
  ASSERT_TRUE(injector_->KeyTap("a", shift).has_value());
  EXPECT_THAT(collect(5), ElementsAre(key("keydown", VK_SHIFT), key("keydown", 'A'), key("char", 'A'),
                                      key("keyup", 'A'), key("keyup", VK_SHIFT)));
}

// Each key goes down and up with one virtual key; the keys that type something also give its character. Alt and F10
// are system keys.
TEST_F(WinInput, EveryKeyNameGivesAKeyDownAndUp) {
  // Named keys that also send a character. Delete is missing on purpose: on Windows it sends none,
  // so two messages are expected for it.
  const std::pair<const char*, int> typed[] = {
      {"enter", 13}, {"space", ' '}, {"backspace", 8}, {"tab", 9}, {"esc", 27}};
  const std::vector<std::string> names = allKeyNames();
  EXPECT_EQ(names.size(), 77u);
  for (const std::string& name : names) {
    // Empty means that the key types nothing, which sets both the expected count and whether a
    // character is compared.
    std::optional<int> character;
    if (name.size() == 1) character = name[0];
    for (const auto& [typedName, code] : typed) {
      if (name == typedName) character = code;
    }
    ASSERT_TRUE(injector_->KeyToggle(name, true).has_value()) << name;
    ASSERT_TRUE(injector_->KeyToggle(name, false).has_value()) << name;
    // A typing key gives press, character and release, others just press and release. The short
    // settle time matters over 77 names: 30 ms each adds about 2.3 seconds, the default 100 ms
    // would add 7.7.
    const std::vector<std::string> got = collect(character ? 3 : 2, std::chrono::milliseconds(30));
    ASSERT_EQ(got.size(), character ? 3u : 2u) << name << ": " << testing::PrintToString(got);
    const bool system = name == "alt" || name == "f10";
    const std::string down = system ? "syskeydown " : "keydown ";
    ASSERT_TRUE(got.front().starts_with(down)) << name << ": " << got.front();
    // The number is taken from the press and required again on the release. So the test proves
    // that both belong to one key, without a table of expected virtual keys.
    const std::string virtualKey = got.front().substr(down.size());
    EXPECT_NE(virtualKey, "0") << name;
    EXPECT_EQ(got.back(), (system ? "syskeyup " : "keyup ") + virtualKey) << name;
    if (character) {
      // Index 1 lies between press and release; the count check above guarantees that it exists.
      EXPECT_EQ(got[1], key("char", *character)) << name;
    }
  }
}

TEST_F(WinInput, ButtonsAndWheel) {
  for (const char* button : {"left", "center", "right"}) {
    ASSERT_TRUE(injector_->MouseToggle(button, true).has_value());
    ASSERT_TRUE(injector_->MouseToggle(button, false).has_value());
  }
  ASSERT_TRUE(injector_->Scroll("up").has_value());
  ASSERT_TRUE(injector_->Scroll("down").has_value());
  // Eight messages: three buttons with two each, and one for each wheel notch, which on Windows
  // has no press and release.
  EXPECT_THAT(collect(8), ElementsAre("ldown at 200,150", "lup at 200,150", "mdown at 200,150", "mup at 200,150",
                                      "rdown at 200,150", "rup at 200,150", "wheel 120", "wheel -120"));
}

TEST_F(WinInput, SetCursorPosAndShowCursorCount) {
  // The desktop's size is not set by the test, as it is on X11, so the expected edges are computed
  // from the system's answer.
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  struct Case {
    std::int32_t x, y;
    POINT expected;
  };
  // The last case lies beyond the right and bottom edges and must end on the last pixel, one less
  // than the width and height.
  for (const Case& c : {Case{0, 0, {0, 0}}, Case{width - 1, height - 1, {width - 1, height - 1}},
                        Case{640, 17, {640, 17}}, Case{50000, 20000, {width - 1, height - 1}}}) {
    ASSERT_TRUE(injector_->SetCursorPos(c.x, c.y).has_value());
    // Starts at a position that none of the cases expects, so an unwritten result can't pass.
    POINT now{-1, -1};
    ASSERT_TRUE(GetCursorPos(&now));
    EXPECT_EQ(now.x, c.expected.x) << c.x << "," << c.y;
    EXPECT_EQ(now.y, c.expected.y) << c.x << "," << c.y;
  }
  EXPECT_EQ(injector_->ShowCursor(false), -1);
  EXPECT_EQ(injector_->ShowCursor(true), 0);
  EXPECT_EQ(injector_->ShowCursor(false), -1);
  // As on X11, two hides in a row give -2 and need two shows to come back to 0.
  EXPECT_EQ(injector_->ShowCursor(false), -2);
  EXPECT_EQ(injector_->ShowCursor(true), -1);
  EXPECT_EQ(injector_->ShowCursor(true), 0);
}

#endif

}  // namespace
}  // namespace dravonik::platform
