#pragma once

#include <string>

namespace dravonik {

// Replaces the executable at `targetPath` with this one and starts it again.
void runUpdateMode(const std::string& targetPath);

}  // namespace dravonik
