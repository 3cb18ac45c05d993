#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What the file manager needs to know about a path.
struct PathStatus {
  bool isFolder = false;
  bool isRegularFile = false;            // neither a folder nor a device, pipe or socket
  std::int64_t size = 0;                 // bytes
  std::int64_t modifiedNanoseconds = 0;  // since 1970-01-01 UTC
};

// The status of a path, following symbolic links.
Result<PathStatus> StatPath(const std::string& path);

struct FolderEntry {
  std::string name;
  PathStatus status;
};

// The entries of a folder ("." and ".." left out), in ascending byte order of their names. Entries whose status
// cannot be read are left out.
Result<std::vector<FolderEntry>> ReadFolder(const std::string& path);

// The roots the file manager offers as drives. Windows: the drive roots "A:\" to "Z:\" that answer, in letter
// order. Linux: "/" and then the mount points of real file systems (block devices and network shares), sorted.
std::vector<std::string> DriveRoots();

// How paths are spelled here: Windows (drive letters, backslashes) or POSIX.
enum class PathStyle { Posix, Windows };
PathStyle NativePathStyle();

// Removes a file, or a folder with everything below it. A path that does not exist counts as removed. Symbolic links
// are removed, never followed.
Result<> RemoveTree(const std::string& path);

// A regular file open for reading. Opening never blocks (a FIFO is refused, not waited on) and refuses anything but
// a regular file. The file is closed when the object goes.
class ReadableFile {
 public:
  static Result<ReadableFile> Open(const std::string& path);
  ReadableFile(ReadableFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), status_(other.status_) {}
  ReadableFile& operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
      status_ = other.status_;
    }
    return *this;
  }
  ~ReadableFile() { close(); }

  const PathStatus& Status() const { return status_; }
  Result<> Seek(std::int64_t offset);
  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);

 private:
  ReadableFile(std::intptr_t handle, std::string path, PathStatus status)
      : handle_(handle), path_(std::move(path)), status_(status) {}
  void close();
  std::intptr_t handle_ = -1;
  std::string path_;
  PathStatus status_;
};

// A new file open for writing, created exclusively (an existing file of the name is an error), with the rights a new
// file of the user normally gets. Close reports what the system could not write; the destructor closes too.
class WritableFile {
 public:
  static Result<WritableFile> CreateNew(const std::string& path);
  WritableFile(WritableFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  WritableFile& operator=(WritableFile&& other) noexcept {
    if (this != &other) {
      (void)Close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~WritableFile() { (void)Close(); }

  Result<> Write(std::span<const std::uint8_t> bytes);
  Result<> Close();
  bool IsOpen() const { return handle_ != -1; }

 private:
  WritableFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace dravonik::platform
