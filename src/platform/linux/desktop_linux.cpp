/*
 * Reports one fixed desktop name; switching succeeds without doing anything.
 */
#include "platform/desktop.h"

namespace dravonik::platform {

Result<std::string> GetInputDesktop() { return std::string("Default"); }

Result<> SwitchToInputDesktop() { return {}; }

}  // namespace dravonik::platform
