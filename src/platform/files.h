#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace dravonik::platform {

// Creates a folder with all missing parents.
Result<> CreateFolders(const std::string& path);

// Opens a file write-only, created if missing and truncated if present, readable by others, writable by the owner.
Result<std::FILE*> OpenTruncated(const std::string& path);

// Hands what the stream holds to the system and flushes it to disk.
Result<> SyncToDisk(std::FILE* file);

}  // namespace dravonik::platform
