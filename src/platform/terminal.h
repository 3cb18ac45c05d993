#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravonik::platform {

// Prints `prompt` on standard output and reads one line of standard input, without its line break; none at the end of
// the input. With `hidden` the typed characters are not echoed while standard input is a terminal: echo is off before
// the prompt appears, so nothing typed after it shows (the line break is then printed here).
std::optional<std::string> ReadInputLine(std::string_view prompt, bool hidden);

}  // namespace dravonik::platform
