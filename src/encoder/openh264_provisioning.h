#pragma once

#include <filesystem>

#include "base/error.h"

namespace dravonik::encoder {

// The path of a usable OpenH264 library: a copy found in one of the known places, or one downloaded (bzip2),
// checked against the build's digest and put in the first writable place. Blocks for the whole download.
Result<std::filesystem::path> EnsureOpenH264DLL();

}  // namespace dravonik::encoder
