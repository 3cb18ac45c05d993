#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace dravonik::platform {

Result<> CreateFolders(const std::string& path) {
  std::string partial;
  size_t position = 0;
  while (position <= path.size()) {
    const size_t slash = path.find('/', position);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    position = end + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", partial, std::strerror(errno));
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Failf("mkdir {}: not a directory", path);
  return {};
}

Result<std::FILE*> OpenTruncated(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    return Failf("open {}: {}", path, std::strerror(error));
  }
  return file;
}

Result<> SyncToDisk(std::FILE* file) {
  if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) return Failf("sync: {}", std::strerror(errno));
  return {};
}

}  // namespace dravonik::platform
