#pragma once

#include <string>

#include "base/error.h"

namespace dravonik::platform {

// Whether this platform asks for administrator rights at start (Windows does; Linux agents run as the user).
bool ElevationRequired();

// True when the process has administrator rights.
bool IsAdmin();

// Starts `path` elevated through the shell ("runas"), with the parameter text as given and the working folder
// (empty: the shell's choice). Returns the shell's result code; above 32 is success.
long ShellRunAs(const std::string& path, const std::string& parameters, const std::string& folder);

}  // namespace dravonik::platform
