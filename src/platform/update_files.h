#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

// What replacing the agent's own executable needs of the file system.
namespace dravonik::platform {

// Whether a file could be opened for reading and writing just now. A running program's file cannot (Windows: its
// image is open without write sharing; Linux: "text file busy"), nor one that another process holds open without
// sharing it.
enum class FileAccess { Free, Missing, InUse };
FileAccess ProbeReadWrite(const std::string& path);

// Gives an existing file a second name (a hard link); fails where the file system has none, and on Windows also while
// another process holds the file without delete sharing: no name of it could be removed again until that ends.
Result<> LinkFile(const std::string& existing, const std::string& link);

// Opens a file write-only, created if missing and truncated if present, as a program that can be started (Linux: mode
// 0755, also when it existed with other rights).
Result<std::FILE*> OpenProgramTruncated(const std::string& path);

// The name of the agent's executable among a release's files, for the release's tag.
std::string AgentAssetName(std::string_view tag);

}  // namespace dravonik::platform
