#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Releases of the agent as the releases API lists them, and whether one is newer than the running version.
namespace dravonik::updater {

inline constexpr std::string_view kUserAgent = "Dravonik-Agent-Updater/1.0";

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  std::string Raw;  // the text the numbers were read from
};

// "v2.65.0", "2.65.0" and "2.65.1-rc1" (the part after the third number does not count).
Result<Version> ParseVersion(std::string_view text);

// Major, then minor, then patch.
bool IsNewer(const Version& candidate, const Version& current);

struct ReleaseAsset {
  std::string Name;
  std::string BrowserDownloadURL;
  std::int64_t Size = 0;
};

struct Release {
  std::string TagName;
  std::string Name;
  bool Prerelease = false;
  bool Draft = false;
  std::vector<ReleaseAsset> Assets;
  std::string PublishedAt;
};

// The releases API's answers: one release, and a list of them.
Result<Release> ParseRelease(std::string_view json);
Result<std::vector<Release>> ParseReleases(std::string_view json);

// A newer release: where its executable, its checksum file and the checksum file's signature are.
struct UpdateInfo {
  updater::Version Version;
  std::string TagName;
  std::string ExeURL;
  std::int64_t ExeSize = 0;
  std::string SHA256URL;     // empty when the release has no checksum file
  std::string SignatureURL;  // empty when the checksum file has no signature beside it
  bool IsPrerelease = false;
};

// Where releases are read: the API's base address (no trailing slash) and the repository.
struct ReleaseSource {
  std::string apiBase;
  std::string owner;
  std::string repository;
};

// The first word of a checksum file ("<digest>" or "<digest>  <file name>"), in lower case: the SHA-256 digest.
Result<std::string> ParseSHA256File(std::string_view body);

class GitHubClient {
 public:
  explicit GitHubClient(ReleaseSource source, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : source_(std::move(source)), timeout_(timeout) {}

  // The newest published release (never a draft or prerelease).
  Result<Release> GetLatestRelease() const;
  // The newest prerelease among the 20 newest releases.
  Result<Release> GetLatestBetaRelease() const;
  // The newest release of the channel ("beta": prereleases) when it is newer than `current`; none when not.
  Result<std::optional<UpdateInfo>> CheckForUpdate(std::string_view current, std::string_view channel) const;
  // The checksum file's text, and the digest read from it.
  Result<std::string> DownloadChecksumFile(const std::string& url) const;
  Result<std::string> DownloadSHA256(const std::string& url) const;
  // A small file of a release whole (the checksum file's signature).
  Result<std::string> DownloadAsset(const std::string& url) const;

 private:
  ReleaseSource source_;
  std::chrono::milliseconds timeout_;
};

}  // namespace dravonik::updater
