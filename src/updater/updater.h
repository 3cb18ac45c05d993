#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravonik::updater {

// How far a download has come: bytes received and, when known, bytes in all and the share received (0 to 100).
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  double percent = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// What the tray's and the window's update entries need of the updater.
class Updater {
 public:
  virtual ~Updater() = default;
  // The tag of a newer release, or none when the running version is the newest.
  virtual Result<std::optional<std::string>> CheckForUpdate() = 0;
  // Reports its progress to onProgress (which may be empty) from the calling thread.
  virtual Result<> DownloadUpdate(const ProgressCallback& onProgress) = 0;
  virtual Result<> InstallUpdate() = 0;
};

using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>(std::string_view currentVersion)>;

// The build's updater for the running version.
Result<std::unique_ptr<Updater>> NewUpdater(std::string_view currentVersion);

}  // namespace dravonik::updater
