#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravonik::platform {

// Creates a folder with all missing parents.
Result<> CreateFolders(const std::string& path);

// Like CreateFolders, but the folders it creates are the owner's alone on Linux (mode 0700); on Windows they take the
// rights their parent passes on.
Result<> CreatePrivateFolders(const std::string& path);

// Whether the path names something (a file or a folder) whose status can be read.
bool PathExists(const std::string& path);

// Creates a new empty file in the folder, named from the pattern with its "*" replaced by a random part, and returns
// its path. Only a free name is taken: an existing file is never opened.
Result<std::string> CreateTemporaryFile(const std::string& folder, std::string_view pattern);

// Renames a file, replacing any file of the new name.
Result<> RenameFile(const std::string& from, const std::string& to);

// Opens a file write-only, created if missing and truncated if present, readable by others, writable by the owner.
Result<std::FILE*> OpenTruncated(const std::string& path);

// Hands what the stream holds to the system and flushes it to disk.
Result<> SyncToDisk(std::FILE* file);

// Who besides the system may read a secret file. On Linux both mean the file's owner alone (mode 0600).
enum class SecretScope {
  Machine,  // Windows: BUILTIN\Administrators and SYSTEM
  User,     // Windows: the current user (the process token's user) and SYSTEM
};

// Like OpenTruncated, but the file is readable and writable only by the scope's accounts, also when it existed with
// wider rights: they are narrowed before anything is written. Failing to narrow them fails the open.
Result<std::FILE*> OpenSecretTruncated(const std::string& path, SecretScope scope);

// Writes a file whole, replacing any old one, readable only by the scope's accounts whatever rights an old file had:
// the bytes go to a new file in the same folder, created with those rights, that is then renamed over the path.
Result<> WriteSecretFile(const std::string& path, std::string_view bytes, SecretScope scope);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Removes a file; a missing file is an error ("remove <path>: <cause>").
Result<> RemoveFile(const std::string& path);

}  // namespace dravonik::platform
