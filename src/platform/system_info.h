#pragma once

#include <string>

#include "base/error.h"

namespace dravonik::platform {

// "windows" or "linux".
std::string OsName();

// "Windows" or "Linux".
std::string OsDisplayName();

// The machine's host name.
Result<std::string> HostName();

// The processor architecture this program runs on, in the usual short names: "amd64", "arm64", "386".
inline std::string Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace dravonik::platform
