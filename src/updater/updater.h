#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravonik::updater {

// What the tray's and the window's update entries need of the updater.
class Updater {
 public:
  virtual ~Updater() = default;
  // The tag of a newer release, or none when the running version is the newest.
  virtual Result<std::optional<std::string>> CheckForUpdate() = 0;
  virtual Result<> DownloadUpdate() = 0;
  virtual Result<> InstallUpdate() = 0;
};

using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>(std::string_view currentVersion)>;

// The build's updater for the running version.
Result<std::unique_ptr<Updater>> NewUpdater(std::string_view currentVersion);

}  // namespace dravonik::updater
