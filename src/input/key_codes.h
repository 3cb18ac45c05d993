#pragma once

#include <string>
#include <string_view>

namespace dravonik::input {

// The injection key name for a browser key code ("KeyA" -> "a", "Escape" -> "esc", "MetaLeft" -> "cmd"). Codes outside
// the table come back in lower case.
std::string mapKeyCode(std::string_view code);

}  // namespace dravonik::input
