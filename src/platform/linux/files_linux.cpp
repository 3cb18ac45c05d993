#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace dravonik::platform {

namespace {

Result<> createFolders(const std::string& path, mode_t mode) {
  std::string partial;
  size_t position = 0;
  while (position <= path.size()) {
    const size_t slash = path.find('/', position);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    position = end + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return Failf("mkdir {}: {}", partial, std::strerror(errno));
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Failf("mkdir {}: not a directory", path);
  return {};
}

}  // namespace

Result<> CreateFolders(const std::string& path) { return createFolders(path, 0755); }

Result<> CreatePrivateFolders(const std::string& path) { return createFolders(path, 0700); }

bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

Result<std::string> CreateTemporaryFile(const std::string& folder, std::string_view pattern) {
  const size_t star = pattern.find('*');
  const std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  std::string path = JoinPath(folder, std::string(pattern.substr(0, star)) + "XXXXXX" + std::string(suffix));
  // mkostemps replaces the six X before the suffix and creates the file exclusively.
  const int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Failf("create temporary file in {}: {}", folder, std::strerror(errno));
  close(fd);
  return path;
}

Result<> RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return Failf("rename {} {}: {}", from, to, std::strerror(errno));
  return {};
}

namespace {

// The open descriptor as a stream; the descriptor is closed when that fails.
Result<std::FILE*> writeStream(int fd, const std::string& path) {
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    return Failf("open {}: {}", path, std::strerror(error));
  }
  return file;
}

}  // namespace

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

Result<> SyncToDisk(std::FILE* file) {
  if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) return Failf("sync: {}", std::strerror(errno));
  return {};
}

namespace {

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
  auto written = writeAll(fd, bytes);
  if (written && fsync(fd) != 0) written = Fail(std::strerror(errno));
  if (close(fd) != 0 && written) written = Fail(std::strerror(errno));
  if (written && rename(temporary.c_str(), path.c_str()) != 0) written = Fail(std::strerror(errno));
  if (!written) {
    unlink(temporary.c_str());
    return Failf("write {}: {}", path, written.error().text());
  }
  return {};
}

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

}  // namespace dravonik::platform
