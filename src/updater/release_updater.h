#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "updater/download.h"
#include "updater/release.h"
#include "updater/updater.h"

namespace dravonik::updater {

// What the updater keeps between runs ("update_state.json" in the update folder).
struct UpdateState {
  std::string LastCheck;  // RFC 3339 with fractional seconds; empty: never
  std::string IgnoredVersion;
  std::string DownloadedVersion;
  std::string DownloadPath;
  std::string Channel = "stable";
  bool AutoUpdate = true;
};

// The state file's text, and the state read from one (a file that is not a JSON object keeps every default, a key
// of another type keeps its default).
std::string EncodeUpdateState(const UpdateState& state);
UpdateState DecodeUpdateState(std::string_view text);

enum class UpdateStatus {
  Idle = 0,
  Checking = 1,
  Available = 2,
  Downloading = 3,
  Ready = 4,
  Installing = 5,
  Error = 6
};

// Where the updater reads releases and keeps its files, and what it reaches outside the process.
struct UpdaterSettings {
  ReleaseSource source;
  std::optional<platform::P256PublicKey> signingKey;  // set: checksum files must carry a valid signature
  std::string updateDirectory;
  std::function<Result<std::string>()> executablePath = platform::ExecutablePath;
  std::function<Result<>(const platform::Command&)> startProcess = platform::StartProcess;
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds downloadTimeout = std::chrono::minutes(10);
  std::chrono::milliseconds downloadIdleTimeout = std::chrono::seconds(60);
};

// "updates" in DravonikAgent under PROGRAMDATA, or else "updates" beside the executable; created when missing.
Result<std::string> GetUpdateDirectory();

// One update from a release: check, download and verify, install (start the new executable in update mode).
class ReleaseUpdater : public Updater {
 public:
  ReleaseUpdater(std::string currentVersion, UpdaterSettings settings);

  Result<std::optional<std::string>> CheckForUpdate() override;
  Result<> DownloadUpdate(const ProgressCallback& onProgress) override;
  Result<> InstallUpdate() override;

  UpdateStatus Status() const { return status_; }
  const std::optional<Error>& LastError() const { return lastError_; }
  const UpdateState& State() const { return state_; }
  const std::optional<UpdateInfo>& Available() const { return available_; }
  void SetStatusCallback(std::function<void(UpdateStatus)> callback) { onStatus_ = std::move(callback); }

 private:
  void setStatus(UpdateStatus status);
  std::unexpected<Error> fail(Error error);
  void saveState();
  Result<std::string> expectedDigest();

  std::string currentVersion_;
  UpdaterSettings settings_;
  GitHubClient client_;
  Downloader downloader_;
  UpdateState state_;
  std::string statePath_;
  UpdateStatus status_ = UpdateStatus::Idle;
  std::optional<UpdateInfo> available_;
  std::optional<Error> lastError_;
  std::function<void(UpdateStatus)> onStatus_;
};

}  // namespace dravonik::updater
