#include "input/keyboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/key_codes.h"
#include "tests/fakes/fake_input_injector.h"

namespace dravonik::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(KeyCodesTest, TableMapsAllEightyOneCodes) {
  std::vector<std::pair<std::string, std::string>> table;
  for (char c = 'A'; c <= 'Z'; ++c) table.emplace_back(std::string("Key") + c, std::string(1, c - 'A' + 'a'));
  for (char c = '0'; c <= '9'; ++c) table.emplace_back(std::string("Digit") + c, std::string(1, c));
  for (int i = 1; i <= 12; ++i) table.emplace_back("F" + std::to_string(i), "f" + std::to_string(i));
  const std::vector<std::pair<std::string, std::string>> named = {
      {"Enter", "enter"},      {"Space", "space"},      {"Backspace", "backspace"}, {"Tab", "tab"},
      {"Escape", "esc"},       {"Delete", "delete"},    {"Insert", "insert"},       {"Home", "home"},
      {"End", "end"},          {"PageUp", "pageup"},    {"PageDown", "pagedown"},   {"ArrowUp", "up"},
      {"ArrowDown", "down"},   {"ArrowLeft", "left"},   {"ArrowRight", "right"},    {"ShiftLeft", "shift"},
      {"ShiftRight", "shift"}, {"ControlLeft", "ctrl"}, {"ControlRight", "ctrl"},   {"AltLeft", "alt"},
      {"AltRight", "alt"},     {"MetaLeft", "cmd"},     {"MetaRight", "cmd"},       {"Comma", ","},
      {"Period", "."},         {"Slash", "/"},          {"Semicolon", ";"},         {"Quote", "'"},
      {"BracketLeft", "["},    {"BracketRight", "]"},   {"Backslash", "\\"},        {"Minus", "-"},
      {"Equal", "="},
  };
  table.insert(table.end(), named.begin(), named.end());
  std::set<std::string> codes;
  for (const auto& [code, name] : table) {
    codes.insert(code);
    EXPECT_EQ(mapKeyCode(code), name) << code;
  }
  EXPECT_EQ(codes.size(), 81u);
}

TEST(KeyCodesTest, OtherCodesComeBackInLowerCase) {
  EXPECT_EQ(mapKeyCode("A"), "a");
  EXPECT_EQ(mapKeyCode("keya"), "keya");  // matching is case-sensitive
  EXPECT_EQ(mapKeyCode("NumpadEnter"), "numpadenter");
  EXPECT_EQ(mapKeyCode("F13"), "f13");
  EXPECT_EQ(mapKeyCode(""), "");
}

struct KeyCase {
  std::string code;
  bool down, ctrl, shift, alt;
  std::vector<std::string> injected;
};

TEST(KeyboardControllerTest, ModifierRules) {
  const KeyCase cases[] = {
      {"Escape", true, false, false, false, {"key esc down"}},
      {"Escape", false, false, false, false, {"key esc up"}},
      {"KeyV", true, true, false, false, {"tap v ctrl"}},
      {"KeyV", false, true, false, false, {}},
      {"KeyT", true, true, true, true, {"tap t ctrl+shift+alt"}},
      {"Digit1", true, false, true, true, {"tap 1 shift+alt"}},
      {"ShiftLeft", true, false, true, false, {"key shift down"}},
      {"ShiftRight", false, false, true, false, {"key shift up"}},
      {"ControlRight", true, true, true, true, {"key ctrl down"}},
      {"MetaLeft", false, true, false, false, {"key cmd up"}},
      {"Numpad5", true, false, false, false, {"key numpad5 down"}},
  };
  for (const KeyCase& c : cases) {
    FakeInputInjector injector;
    KeyboardController keyboard(injector);
    EXPECT_TRUE(keyboard.SendKeyWithModifiers(c.code, c.down, c.ctrl, c.shift, c.alt).has_value()) << c.code;
    EXPECT_EQ(injector.Calls(), c.injected) << c.code << (c.down ? " down" : " up");
  }
}

TEST(KeyboardControllerTest, CopyShortcutInjectsOneKeystroke) {
  FakeInputInjector injector;
  KeyboardController keyboard(injector);
  ASSERT_TRUE(keyboard.SendKeyWithModifiers("ControlLeft", true, false, false, false).has_value());
  ASSERT_TRUE(keyboard.SendKeyWithModifiers("KeyC", true, true, false, false).has_value());
  ASSERT_TRUE(keyboard.SendKeyWithModifiers("KeyC", false, true, false, false).has_value());
  ASSERT_TRUE(keyboard.SendKeyWithModifiers("ControlLeft", false, false, false, false).has_value());
  EXPECT_THAT(injector.Calls(), ElementsAre("key ctrl down", "tap c ctrl", "key ctrl up"));
}

TEST(KeyboardControllerTest, EmptyCodeIsAnError) {
  FakeInputInjector injector;
  KeyboardController keyboard(injector);
  auto result = keyboard.SendKeyWithModifiers("", true, true, false, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "unknown key code: ");
  EXPECT_THAT(injector.Calls(), IsEmpty());
}

}  // namespace
}  // namespace dravonik::input
