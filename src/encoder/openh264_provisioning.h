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

// The progress lines of a running download: with a known length a line when a new 10 % step is reached, without one
// a line with the amount received so far; never more than one a second.
class OpenH264DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;

  OpenH264DownloadProgress(std::int64_t length, Clock::time_point start) : length_(length), last_(start) {}

  // The line to log after `received` bytes at `now`, when one is due.
  std::optional<std::string> Update(std::int64_t received, Clock::time_point now);

 private:
  std::int64_t length_;  // announced length; -1 when unknown
  Clock::time_point last_;
  std::int64_t reported_ = 0;  // 10 % steps (known length) reached in the last line
};

}  // namespace dravonik::encoder
