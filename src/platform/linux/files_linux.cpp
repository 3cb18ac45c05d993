/*
 * Gives the program file operations on top of the POSIX calls, turning a failing call into a
 * Result with the path and errno text where the caller has to know. Free functions work on whole
 * paths and finish in one call, while ReadableFile and WritableFile own a descriptor from opening
 * until close. Secret files go through their own functions, which set the mode to 0600 before a
 * byte is written. Descriptors are opened with O_CLOEXEC, so programs started later do not inherit
 * them. Interrupted reads and writes are retried here, so callers don't see EINTR.
 */
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace dravonik::platform {

namespace {

// Makes the path one level at a time: "/a/b" gives "" (skipped), "/a", then "/a/b". The mode, less
// the umask, applies only to folders made here; existing ones keep theirs.
Result<> createFolders(const std::string& path, mode_t mode) {
  std::string partial;
  size_t position = 0;
  while (position <= path.size()) {
    const size_t slash = path.find('/', position);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    position = end + 1;
    if (partial.empty()) continue;
    // EEXIST counts as success, so existing parents and a folder made by another process in the
    // meantime are fine.
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return Failf("mkdir {}: {}", partial, std::strerror(errno));
  }
  // EEXIST is also reported when a plain file has the name, so the end result is checked. stat
  // follows links, so a link to a folder passes; an empty path makes nothing and fails here.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Failf("mkdir {}: not a directory", path);
  return {};
}

}  // namespace

Result<> CreateFolders(const std::string& path) { return createFolders(path, 0755); }

Result<> CreatePrivateFolders(const std::string& path) { return createFolders(path, 0700); }

// Follows links, so a dangling link counts as absent, as does a path that can't be reached for
// lack of rights.
bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The first star marks where the random part goes: "img-*.png" becomes "img-XXXXXX.png" with a
// suffix of 4 characters. Without a star the random part goes at the end.
Result<std::string> CreateTemporaryFile(const std::string& folder, std::string_view pattern) {
  const size_t star = pattern.find('*');
  const std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  std::string path = JoinPath(folder, std::string(pattern.substr(0, star)) + "XXXXXX" + std::string(suffix));
  // mkostemps replaces the six X before the suffix and creates the file exclusively.
  const int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Failf("create temporary file in {}: {}", folder, std::strerror(errno));
  // Only the name is returned; the empty file stays on disk, which keeps the name taken, and the
  // caller has to remove it.
  close(fd);
  return path;
}

// An existing target is replaced in one step. Both paths must be on the same file system, or
// rename fails.
Result<> RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return Failf("rename {} {}: {}", from, to, std::strerror(errno));
  return {};
}

namespace {

// The open descriptor as a stream; the descriptor is closed when that fails.
Result<std::FILE*> writeStream(int fd, const std::string& path) {
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    // close may overwrite errno, so the cause is saved first; the same order is used wherever a
    // descriptor is closed before the message is built.
    const int error = errno;
    close(fd);
    return Failf("open {}: {}", path, std::strerror(error));
  }
  return file;
}

}  // namespace

// The caller owns the stream, and fclose on it also closes the descriptor.
Result<std::FILE*> OpenTruncated(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  return writeStream(fd, path);
}

Result<std::FILE*> OpenSecretTruncated(const std::string& path, SecretScope) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  // The mode given above only applies to a new file; an existing one keeps its own until it is changed here.
  if (fchmod(fd, 0600) != 0) {
    const int error = errno;
    close(fd);
    return Failf("open {}: cannot make it private: {}", path, std::strerror(error));
  }
  return writeStream(fd, path);
}

// fflush has to come first: it hands the stream's buffer to the kernel, and fsync can only store
// what the kernel already has.
Result<> SyncToDisk(std::FILE* file) {
  if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) return Failf("sync: {}", std::strerror(errno));
  return {};
}

namespace {

// write may take only part of the data: if it takes 4 of 10 bytes, the view shrinks to the last 6
// and the loop goes on. The error carries no path; callers add it.
Result<> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Fail(std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

Result<> WriteSecretFile(const std::string& path, std::string_view bytes, SecretScope) {
  // mkostemp makes the file with mode 0600 whatever the umask; the rename drops the old file and its rights.
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Failf("write {}: {}", path, std::strerror(errno));
  // From here the first failure is kept in written and later steps are skipped, except close,
  // which has to run in either case.
  auto written = writeAll(fd, bytes);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (written && fsync(fd) != 0) written = Fail(std::strerror(errno));
  if (close(fd) != 0 && written) written = Fail(std::strerror(errno));
  // The temporary file lies beside the target, so the rename stays within one file system and
  // readers see either the old content or the new.
  if (written && rename(temporary.c_str(), path.c_str()) != 0) written = Fail(std::strerror(errno));
  // On failure the target still has its old content, and only the temporary file is removed.
  if (!written) {
    unlink(temporary.c_str());
    return Failf("write {}: {}", path, written.error().text());
  }
  return {};
}

// Reads until read returns 0 rather than trusting a size from stat, so files that report size 0,
// such as those in /proc, come out whole.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      close(fd);
      return Failf("read {}: {}", path, std::strerror(error));
    }
    if (count == 0) break;
    content.append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return content;
}

Result<> RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Failf("remove {}: {}", path, std::strerror(errno));
  return {};
}

namespace {

// Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
PathStatus statusOf(const struct stat& info) {
  return {.isFolder = S_ISDIR(info.st_mode),
          .isRegularFile = S_ISREG(info.st_mode),
          .size = static_cast<std::int64_t>(info.st_size),
          .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace

Result<PathStatus> StatPath(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  return statusOf(info);
}

// Lists the direct children with their status, sorted by name in byte order. Links are followed,
// so a link to a folder is listed as a folder.
Result<std::vector<FolderEntry>> ReadFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  // On success the stream takes over the descriptor, so closedir below closes it too.
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    close(fd);
    return Failf("open {}: {}", path, std::strerror(error));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart. A failed fstatat below may also have set it.
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry that vanished since readdir, or a dangling link, is left out without failing the
    // whole listing.
    if (fstatat(fd, entry->d_name, &info, 0) != 0) continue;
    entries.push_back({std::string(name), statusOf(info)});
  }
  const int error = errno;
  closedir(folder);
  if (error != 0) return Failf("readdirent {}: {}", path, std::strerror(error));
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

// Lists mount points a user would see as drives: "/dev/sdb1" on "/data" is kept, "tmpfs" on "/run"
// is not. If the mount table can't be opened, the result is just "/".
std::vector<std::string> DriveRoots() {
  std::vector<std::string> mounts;
  if (std::FILE* table = setmntent("/proc/self/mounts", "r")) {
    char buffer[4096];
    mntent entry{};
    while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
      const std::string_view source = entry.mnt_fsname;
      const std::string_view type = entry.mnt_type;
      // Real file systems: a block device, or a network share ("host:/path", "//host/share").
      const bool real = source.starts_with("/dev/") || source.find(":/") != std::string_view::npos ||
                        source.starts_with("//") || type == "nfs" || type == "nfs4" || type == "cifs";
      const std::string point = entry.mnt_dir;
      // The root is left out here and put in front after sorting, so it comes first and appears
      // once.
      if (real && point != "/" && PathExists(point)) mounts.push_back(point);
    }
    endmntent(table);
  }
  std::ranges::sort(mounts);
  // unique only drops neighbours, so it relies on the sort above; a folder can be listed twice
  // when one mount covers another.
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  mounts.insert(mounts.begin(), "/");
  return mounts;
}

PathStyle NativePathStyle() { return PathStyle::Posix; }

namespace {

// Removes one entry, named relative to the open folder parent; path serves only the messages.
// Folders are emptied by recursion, with one descriptor open per level. An entry that is already
// gone counts as removed.
Result<> removeBelow(int parent, const char* name, const std::string& path) {
  struct stat info {};
  if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Failf("remove {}: {}", path, std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    // O_NOFOLLOW makes this fail if the entry has been replaced by a link since the check above,
    // so the removal doesn't wander into another tree.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failf("remove {}: {}", path, std::strerror(errno));
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
      const int error = errno;
      close(fd);
      return Failf("remove {}: {}", path, std::strerror(error));
    }
    // Names are collected before anything is deleted, because changing a folder while reading it
    // leaves open which entries readdir still returns.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(folder)) {
      const std::string_view child = entry->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    Result<> result;
    for (const std::string& child : names) {
      // A failure doesn't stop the siblings from being removed; the first error is the one
      // reported.
      if (auto removed = removeBelow(fd, child.c_str(), path + "/" + child); !removed && result) result = removed;
    }
    closedir(folder);
    // With a child left over the folder can't be empty, so the child's error is returned instead
    // of a less telling "not empty".
    if (!result) return result;
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Failf("remove {}: {}", path, std::strerror(errno));
    return {};
  }
  if (unlinkat(parent, name, 0) != 0 && errno != ENOENT) return Failf("remove {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

// An empty path succeeds and removes nothing. AT_FDCWD makes a relative path start at the working
// directory.
Result<> RemoveTree(const std::string& path) {
  if (path.empty()) return {};
  return removeBelow(AT_FDCWD, path.c_str(), path);
}

Result<ReadableFile> ReadableFile::Open(const std::string& path) {
  // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  // Checks the opened descriptor, not the path, so type and size belong to the very file that will
  // be read.
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Failf("stat {}: {}", path, std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Failf("open {}: {}", path, S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
  }
  // The flag was needed only for opening; it is cleared while the other flags are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ReadableFile(fd, path, statusOf(info));
}

// The handle is set to -1 as it is closed, so a second call can't close a descriptor number that
// has since been reused.
void ReadableFile::close() {
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<> ReadableFile::Seek(std::int64_t offset) {
  if (lseek(static_cast<int>(handle_), offset, SEEK_SET) < 0) return Failf("seek {}: {}", path_, std::strerror(errno));
  return {};
}

// One read at most fills the buffer and may return less, so callers loop; 0 means the end of the
// file, or an empty buffer.
Result<std::size_t> ReadableFile::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t count = read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Failf("read {}: {}", path_, std::strerror(errno));
    return static_cast<std::size_t>(count);
  }
}

// O_EXCL makes this fail when the path exists, so no file is overwritten. The umask narrows 0666.
Result<WritableFile> WritableFile::CreateNew(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  return WritableFile(fd, path);
}

// Writes all bytes or fails; after a failure part of them may already be in the file.
Result<> WritableFile::Write(std::span<const std::uint8_t> bytes) {
  if (handle_ == -1) return Failf("write {}: file already closed", path_);
  if (auto written = writeAll(static_cast<int>(handle_), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      !written)
    return Wrap(written.error(), fmt::format("write {}", path_));
  return {};
}

// Worth checking, since a delayed write error may only show up here. The handle is given up even
// on failure, and closing again succeeds without doing anything.
Result<> WritableFile::Close() {
  if (handle_ == -1) return {};
  if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0)
    return Failf("close {}: {}", path_, std::strerror(errno));
  return {};
}

}  // namespace dravonik::platform
