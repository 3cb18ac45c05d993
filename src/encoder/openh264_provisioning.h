#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dravonik::encoder {

// Where the OpenH264 library is looked for and where a download comes from.
struct OpenH264Sources {
  // Full paths of the library, in order of preference: the first that exists is used; when none does, the download
  // goes to the first whose folder can be written.
  std::vector<std::string> candidates;
  // Copies installed with the system, used when no candidate exists; never written.
  std::vector<std::string> systemCopies;
  std::string url;     // the bzip2-compressed library
  std::string sha256;  // hex digest of the decompressed library; empty: nothing is downloaded
};

// This process's sources: the release build's file beside the executable, in the user's cache folder and under
// PROGRAMDATA (both then DravonikAgent/openh264), the system's copies, and the build's download location and digest.
Result<OpenH264Sources> DefaultOpenH264Sources();

// The path of a usable OpenH264 library: a copy found in one of the known places, or one downloaded (bzip2),
// checked against the build's digest and put in the first writable place. Blocks for the whole download.
Result<std::filesystem::path> EnsureOpenH264DLL();

// The same with the given sources.
Result<std::filesystem::path> EnsureOpenH264DLLFrom(const OpenH264Sources& sources);

}  // namespace dravonik::encoder
