#include "input/key_codes.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

namespace dravonik::input {
namespace {

std::unordered_map<std::string, std::string> buildTable() {
  std::unordered_map<std::string, std::string> table;
  for (char c = 'A'; c <= 'Z'; ++c) {
    table[std::string("Key") + c] = std::string(1, static_cast<char>(c - 'A' + 'a'));
  }
  for (char c = '0'; c <= '9'; ++c) table[std::string("Digit") + c] = std::string(1, c);
  for (int i = 1; i <= 12; ++i) table["F" + std::to_string(i)] = "f" + std::to_string(i);
  const std::pair<const char*, const char*> named[] = {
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
  for (const auto& [code, name] : named) table[code] = name;
  return table;
}

}  // namespace

std::string mapKeyCode(std::string_view code) {
  static const std::unordered_map<std::string, std::string> table = buildTable();
  if (auto it = table.find(std::string(code)); it != table.end()) return it->second;
  std::string lower(code);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace dravonik::input
