#pragma once

#include <string>

#include "base/error.h"

namespace dravonik::platform {

// The machine identifier held in a machine-id file: its text without the one trailing line break the file ends with.
// An empty identifier is an error.
Result<std::string> ReadMachineID(const std::string& path);

}  // namespace dravonik::platform
