/*
 * Supplies the system's fixed names and its host name.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system_info.h"

namespace dravonik::platform {

std::string OsName() { return "linux"; }
std::string OsDisplayName() { return "Linux"; }

Result<std::string> HostName() {
  // One byte of the zeroed buffer is held back, so a name cut off at 255 bytes still ends in a
  // NUL.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return Failf("gethostname: {}", std::strerror(errno));
  return std::string(name);
}

}  // namespace dravonik::platform
