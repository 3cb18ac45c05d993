#pragma once

#include <optional>
#include <string>

namespace dravonik::platform {

// One line of standard input without its line break; none at the end of the input. With `hidden` the typed
// characters are not echoed while standard input is a terminal (the line break is then echoed by us).
std::optional<std::string> ReadInputLine(bool hidden);

}  // namespace dravonik::platform
