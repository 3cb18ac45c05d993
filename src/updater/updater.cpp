/*
 * Takes an update from the check for a release to the start of its executable. CheckForUpdate
 * keeps the release it finds in available_, DownloadUpdate fetches and verifies that one and
 * records its path in state_, and InstallUpdate starts the recorded file with the running
 * executable's path as its argument. state_ is also kept as JSON in the update directory, so a
 * download finished in one run can be installed in a later one. InstallUpdate returns once the new
 * process has started; ending this one is left to the caller.
 */
#include "updater/updater.h"

#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "config/build_settings.h"
#include "platform/files.h"
#include "platform/update_files.h"
#include "updater/release_updater.h"
#include "updater/signature.h"

namespace dravonik::updater {
namespace {

constexpr const char* kStateFile = "update_state.json";

}  // namespace

// Keys come out in the order they are set. Empty optional texts are left out, which the decoder
// reads as unset, while last_check always gets a timestamp: a check never made is written as the
// first day of year 1. The texts must be valid UTF-8, because dump throws on anything else.
std::string EncodeUpdateState(const UpdateState& state) {
  nlohmann::ordered_json json;
  json["last_check"] = state.LastCheck.empty() ? "0001-01-01T00:00:00Z" : state.LastCheck;
  if (!state.IgnoredVersion.empty()) json["ignored_version"] = state.IgnoredVersion;
  if (!state.DownloadedVersion.empty()) json["downloaded_version"] = state.DownloadedVersion;
  if (!state.DownloadPath.empty()) json["download_path"] = state.DownloadPath;
  json["channel"] = state.Channel;
  json["auto_update"] = state.AutoUpdate;
  return json.dump(2);
}

// Has no failure result: text that is not a JSON object gives the default state, and a key that is
// missing or of the wrong type leaves its own default. For example
// {"channel":"beta","auto_update":"yes"} sets the channel and keeps the default for AutoUpdate.
UpdateState DecodeUpdateState(std::string_view text) {
  UpdateState state;
  auto json = DecodeJSON(text);
  if (!json || !json->is_object()) return state;
  const auto text_ = [&](const char* key, std::string& target) {
    if (const auto found = json->find(key); found != json->end() && found->is_string())
      target = found->get<std::string>();
  };
  text_("last_check", state.LastCheck);
  text_("ignored_version", state.IgnoredVersion);
  text_("downloaded_version", state.DownloadedVersion);
  text_("download_path", state.DownloadPath);
  text_("channel", state.Channel);
  if (const auto found = json->find("auto_update"); found != json->end() && found->is_boolean())
    state.AutoUpdate = found->get<bool>();
  return state;
}

// A PROGRAMDATA folder that cannot be created is no error; the folder beside the executable is
// tried next, and its failure is the one reported. An executable at /opt/agent/dravonik-agent
// gives /opt/agent/updates.
Result<std::string> GetUpdateDirectory() {
  if (const std::string programData = platform::GetEnv("PROGRAMDATA"); !programData.empty()) {
    const std::string folder = platform::JoinPath(platform::JoinPath(programData, "DravonikAgent"), "updates");
    if (platform::CreateFolders(folder)) return folder;
  }
  auto executable = platform::ExecutablePath();
  if (!executable) return std::unexpected(executable.error());
  const std::string folder = platform::JoinPath(platform::DirName(*executable), "updates");
  if (auto created = platform::CreateFolders(folder); !created) return std::unexpected(created.error());
  return folder;
}

// The later members read settings_ because the parameter has been moved from by then. This needs
// the class to declare settings_ before client_, downloader_ and statePath_.
ReleaseUpdater::ReleaseUpdater(std::string currentVersion, UpdaterSettings settings)
    : currentVersion_(std::move(currentVersion)),
      settings_(std::move(settings)),
      client_(settings_.source, settings_.requestTimeout),
      downloader_(settings_.downloadTimeout, settings_.downloadIdleTimeout),
      statePath_(platform::JoinPath(settings_.updateDirectory, kStateFile)) {
  // Without a readable state file, as on a first run, the defaults stay.
  if (auto text = platform::ReadFile(statePath_)) state_ = DecodeUpdateState(*text);
}

// Stores the status before the callback runs, so a callback that asks for it sees the new value.
// The callback runs on the caller's thread, in the middle of the operation.
void ReleaseUpdater::setStatus(UpdateStatus status) {
  status_ = status;
  if (onStatus_) onStatus_(status);
}

// Sets the error before the status, so a callback told of Error already finds its cause. The
// returned value converts to a Result of any type, which lets each operation return it directly.
std::unexpected<Error> ReleaseUpdater::fail(Error error) {
  lastError_ = error;
  setStatus(UpdateStatus::Error);
  return std::unexpected(std::move(error));
}

// Saving is best effort: when the file cannot be opened, the operation goes on with the state in
// memory.
void ReleaseUpdater::saveState() {
  auto file = platform::OpenTruncated(statePath_);
  if (!file) return;
  const std::string text = EncodeUpdateState(state_);
  std::fwrite(text.data(), 1, text.size(), *file);
  std::fclose(*file);
}

Result<std::optional<std::string>> ReleaseUpdater::CheckForUpdate() {
  setStatus(UpdateStatus::Checking);
  lastError_.reset();
  // Dropped before the request, so a check that fails, finds nothing or finds an ignored version
  // leaves DownloadUpdate nothing to work on.
  available_.reset();
  log::Printf("🔍 Checking for updates (channel: {}, current: {})", state_.Channel, currentVersion_);
  auto update = client_.CheckForUpdate(currentVersion_, state_.Channel);
  if (!update) return fail(update.error());
  // Reached only when the server gave a usable answer; a failed check keeps the earlier time.
  state_.LastCheck = NowRFC3339UTC();
  saveState();
  if (!*update) {
    log::Print("✅ Already up to date");
    setStatus(UpdateStatus::Idle);
    return std::nullopt;
  }
  // Compares the tags as plain text, so ignoring "2.66.0" does not ignore "v2.66.0".
  if ((*update)->TagName == state_.IgnoredVersion) {
    log::Printf("⏭️ Version {} is ignored", (*update)->TagName);
    setStatus(UpdateStatus::Idle);
    return std::nullopt;
  }
  log::Printf("🆕 Update available: {}", (*update)->TagName);
  available_ = std::move(*update);
  setStatus(UpdateStatus::Available);
  return available_->TagName;
}

// The digest the release's checksum file gives, once its signature is known to be good when the build asks for one.
Result<std::string> ReleaseUpdater::expectedDigest() {
  // Needs available_ and its checksum URL, which DownloadUpdate has checked.
  auto checksumFile = client_.DownloadChecksumFile(available_->SHA256URL);
  if (!checksumFile) return std::unexpected(checksumFile.error());
  if (settings_.signingKey) {
    auto signature = client_.DownloadAsset(available_->SignatureURL);
    if (!signature) return Wrap(signature.error(), "failed to get checksum signature");
    // The signature covers the checksum file's bytes as received, so they are verified before
    // anything is parsed from them.
    if (auto verified = VerifySignature(*settings_.signingKey, *checksumFile, *signature); !verified)
      return Wrap(verified.error(), "checksum file signature is not valid");
    log::Print("✅ Checksum file signature verified");
  }
  return ParseSHA256File(*checksumFile);
}

Result<> ReleaseUpdater::DownloadUpdate(const ProgressCallback& onProgress) {
  // Nothing has begun yet, so the status and the last error stay as they are.
  if (!available_) return Fail("no update available");
  setStatus(UpdateStatus::Downloading);
  lastError_.reset();
  // Refers into available_, which must therefore stay set until the method returns.
  const UpdateInfo& update = *available_;
  // Both refusals come before the transfer, so a release that could not be verified costs no
  // download.
  if (update.SHA256URL.empty())
    return fail(Error(fmt::format("release {} has no SHA256 checksum file: refusing to install it", update.TagName)));
  if (settings_.signingKey && update.SignatureURL.empty())
    return fail(Error(fmt::format("release {} has no checksum signature: refusing to install it", update.TagName)));

  const std::string folder = platform::JoinPath(settings_.updateDirectory, update.TagName);
  if (auto created = platform::CreateFolders(folder); !created) return fail(created.error());
  const std::string destination = platform::JoinPath(folder, platform::AgentAssetName(update.TagName));
  log::Printf("📥 Downloading {} to {}", update.ExeURL, destination);
  downloader_.SetProgressCallback(onProgress);
  auto downloaded = downloader_.DownloadFile(update.ExeURL, destination, update.ExeSize);
  // Cleared after success and failure alike, since the callback may refer to locals of the caller.
  downloader_.SetProgressCallback({});
  if (!downloaded) return fail(downloaded.error());

  log::Print("🔐 Verifying SHA256...");
  auto digest = expectedDigest();
  // A digest that cannot be obtained takes the same path as one that does not match, so the file
  // is removed in both cases.
  Result<> verified = digest ? VerifySHA256(destination, *digest) : Wrap(digest.error(), "failed to get SHA256");
  if (!verified) {
    (void)platform::RemoveFile(destination);
    return fail(verified.error());
  }
  // InstallUpdate goes by DownloadPath alone, so it is set only after the digest has matched.
  state_.DownloadedVersion = update.TagName;
  state_.DownloadPath = destination;
  saveState();
  log::Print("✅ Download complete and verified");
  setStatus(UpdateStatus::Ready);
  return {};
}

// Works from the saved path and needs no check in this run. The first two failures leave the
// status unchanged.
Result<> ReleaseUpdater::InstallUpdate() {
  if (state_.DownloadPath.empty()) return Fail("no update downloaded");
  if (!platform::PathExists(state_.DownloadPath)) return Failf("downloaded file not found: {}", state_.DownloadPath);
  setStatus(UpdateStatus::Installing);
  auto running = settings_.executablePath();
  if (!running) return fail(running.error());
  log::Printf("🚀 Starting new version with update mode: {} --update-from {}", state_.DownloadPath, *running);
  if (auto started = settings_.startProcess({state_.DownloadPath, {"--update-from", *running}}); !started)
    return fail(started.error());
  // Forgotten only once the process has started, so a failed start can be tried again with the
  // same file.
  state_.DownloadedVersion.clear();
  state_.DownloadPath.clear();
  saveState();
  log::Print("✅ New version started, exiting for update...");
  return {};
}

Result<std::unique_ptr<Updater>> NewUpdater(std::string_view currentVersion) {
  if (std::string_view(settings::kReleasesOwner).empty() || std::string_view(settings::kReleasesRepository).empty())
    return Fail("no update source is configured");
  UpdaterSettings updaterSettings{
      .source = {settings::kReleasesAPI, settings::kReleasesOwner, settings::kReleasesRepository}};
  // An empty key leaves signingKey unset, and the digest alone then decides. A key that is present
  // but unreadable stops here instead of turning the signature check off.
  if (const std::string_view key = settings::kUpdateSigningKey; !key.empty()) {
    auto parsed = ParseSigningKey(key);
    if (!parsed) return Wrap(parsed.error(), "failed to read the update signing key");
    updaterSettings.signingKey = *parsed;
  }
  auto folder = GetUpdateDirectory();
  if (!folder) return Wrap(folder.error(), "failed to get update directory");
  // Must be set before the updater is made, whose constructor reads the saved state from this
  // folder.
  updaterSettings.updateDirectory = *folder;
  return std::make_unique<ReleaseUpdater>(std::string(currentVersion), std::move(updaterSettings));
}

}  // namespace dravonik::updater
