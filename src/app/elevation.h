#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dravonik {

// True when the process has administrator rights.
bool isAdmin();

// Starts this executable again elevated with the same arguments (joined with blanks, unquoted) and returns after the
// attempt. `arguments` holds the program name first.
void relaunchAsAdmin(const std::vector<std::string>& arguments);

// Starts this executable elevated, with no arguments, in its own folder.
Result<> runAsAdmin();

}  // namespace dravonik
