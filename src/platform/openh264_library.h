#pragma once

#include <string>
#include <vector>

namespace dravonik::platform {

// The file name of the OpenH264 2.1.1 release build for this platform: "openh264-2.1.1-win64.dll" on Windows,
// "libopenh264-2.1.1-linux64.6.so" on Linux.
std::string OpenH264ReleaseFileName();

// Where an OpenH264 library installed with the system would be, in the order of the standard library folders (Linux:
// Debian's libopenh264-7, "libopenh264.so.7"); none on Windows, which has no such library. The paths need not exist.
std::vector<std::string> SystemOpenH264Libraries();

}  // namespace dravonik::platform
