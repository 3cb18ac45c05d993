#pragma once

#include <string>

#include "base/error.h"

// The desktop that receives the user's input. Windows has several (the user's "Default", the sign-in and secure
// "Winlogon", the "Screen-saver"), and a thread sees and drives only the one it is attached to. An X11 session has one
// desktop, which is "Default".
namespace dravonik::platform {

// The input desktop's name.
Result<std::string> GetInputDesktop();

// Attaches the calling thread to the input desktop (or switches to it when the thread cannot be attached). The
// desktop handle a later call replaces is closed.
Result<> SwitchToInputDesktop();

}  // namespace dravonik::platform
