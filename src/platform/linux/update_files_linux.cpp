/*
 * File operations for replacing programs: probing whether a file can be opened for writing,
 * hard-linking it, and opening an executable for rewriting.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/update_files.h"

namespace dravonik::platform {

FileAccess ProbeReadWrite(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return FileAccess::Free;
  }
  // Any failure other than a missing file counts as in use, such as ETXTBSY for a running program.
  return errno == ENOENT ? FileAccess::Missing : FileAccess::InUse;
}

Result<> LinkFile(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return Failf("link {} {}: {}", existing, link, std::strerror(errno));
  return {};
}

Result<std::FILE*> OpenProgramTruncated(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  // The mode passed to open is narrowed by the umask and ignored for an existing file, so it is
  // set again here.
  if (fchmod(fd, 0755) != 0) {
    const int error = errno;
    close(fd);
    return Failf("chmod {}: {}", path, std::strerror(error));
  }
  // On success the stream owns the descriptor, and fclose closes both.
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    return Failf("open {}: {}", path, std::strerror(error));
  }
  return file;
}

std::string AgentAssetName(std::string_view tag) { return fmt::format("dravonik-agent-{}-linux-amd64", tag); }

}  // namespace dravonik::platform
