#include <unistd.h>

#include "platform/elevation.h"

namespace dravonik::platform {

// A Linux agent runs with the user's rights and never asks for more.
bool ElevationRequired() { return false; }

bool IsAdmin() { return geteuid() == 0; }

long ShellRunAs(const std::string&, const std::string&, const std::string&) {
  return 0;  // no elevating shell verb on Linux: always a failure code
}

}  // namespace dravonik::platform
