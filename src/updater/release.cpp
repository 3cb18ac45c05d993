/*
 * Asks the GitHub releases API for a release, turns the JSON answer into plain structs and decides
 * whether it is newer than the running version. CheckForUpdate ties the parts together: it parses
 * the current version, fetches the channel's release, compares the two versions and then looks up
 * the download addresses among the release's assets. The requests go through getText, which hands
 * back HTTP error statuses as ordinary answers, so each caller checks the status before it uses
 * the body. Parsing is strict about types but lenient about missing members.
 */
#include "updater/release.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "platform/http_client.h"
#include "platform/update_files.h"

namespace dravonik::updater {
namespace {

// A fixed list instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a char above 0x7f can have.
std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Reads a run of ASCII digits at the front of `text` and drops it from there; none when there is no digit or the
// number does not fit.
std::optional<int> takeNumber(std::string_view& text) {
  const auto end = std::ranges::find_if(text, [](char c) { return c < '0' || c > '9'; });
  const auto digits = static_cast<std::size_t>(end - text.begin());
  // A sign is not a digit, so "-1" ends here and the result is never negative.
  if (digits == 0) return std::nullopt;
  int value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + digits, value);
  // A run such as "99999999999" is too large for int and is refused rather than wrapped. `text` is
  // still untouched at this point, as it is on the other failure.
  if (error != std::errc() || stop != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool takeDot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

// A member that is missing or null keeps its default; one of another type is an error.
template <typename T, typename Check>
Result<> member(const Json& object, const char* key, T& target, Check isType, const char* typeName) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!isType(*found))
    return Failf("json: cannot unmarshal {} into field \"{}\" of type {}", found->type_name(), key, typeName);
  target = found->template get<T>();
  return {};
}

// An asset without a name or address is still accepted, with empty strings. It simply matches none
// of the names that CheckForUpdate looks for.
Result<ReleaseAsset> assetFrom(const Json& value) {
  if (!value.is_object()) return Failf("json: cannot unmarshal {} into an asset", value.type_name());
  ReleaseAsset asset;
  const auto isText = [](const Json& v) { return v.is_string(); };
  if (auto read = member(value, "name", asset.Name, isText, "string"); !read) return std::unexpected(read.error());
  if (auto read = member(value, "browser_download_url", asset.BrowserDownloadURL, isText, "string"); !read)
    return std::unexpected(read.error());
  // A size with a fraction, such as 12.5, is an error and is not rounded.
  if (auto read = member(
          value, "size", asset.Size, [](const Json& v) { return v.is_number_integer(); }, "int64");
      !read)
    return std::unexpected(read.error());
  return asset;
}

Result<Release> releaseFrom(const Json& value) {
  if (!value.is_object()) return Failf("json: cannot unmarshal {} into a release", value.type_name());
  Release release;
  const auto isText = [](const Json& v) { return v.is_string(); };
  const auto isFlag = [](const Json& v) { return v.is_boolean(); };
  // The five reads all run before the loop looks at the first result. When several members have a
  // wrong type, the order of this list decides which error is reported.
  for (auto read : {member(value, "tag_name", release.TagName, isText, "string"),
                    member(value, "name", release.Name, isText, "string"),
                    member(value, "prerelease", release.Prerelease, isFlag, "bool"),
                    member(value, "draft", release.Draft, isFlag, "bool"),
                    member(value, "published_at", release.PublishedAt, isText, "string")}) {
    if (!read) return std::unexpected(read.error());
  }
  // Missing or null assets leave the list empty, while a single malformed asset makes the whole
  // release fail.
  if (const auto assets = value.find("assets"); assets != value.end() && !assets->is_null()) {
    if (!assets->is_array()) return Failf("json: cannot unmarshal {} into field \"assets\"", assets->type_name());
    for (const Json& item : *assets) {
      auto asset = assetFrom(item);
      if (!asset) return std::unexpected(asset.error());
      release.Assets.push_back(std::move(*asset));
    }
  }
  return release;
}

struct TextResponse {
  long status = 0;
  std::string body;
};

// A GET whose whole answer is read into memory within the time-out; redirects are followed.
Result<TextResponse> getText(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                             std::chrono::milliseconds timeout) {
  TextResponse response;
  auto outcome = platform::DownloadHttp({.url = url,
                                         .headers = std::move(headers),
                                         .connectTimeout = timeout,
                                         .idleTimeout = timeout,
                                         .timeout = timeout},
                                        {.onResponse =
                                             [&](long status, std::int64_t) {
                                               // The transfer goes on whatever the status is, so
                                               // the body of an error answer is read as well. A
                                               // result therefore means only that an answer
                                               // arrived, not that the request succeeded.
                                               response.status = status;
                                               return platform::HttpFlow::Continue;
                                             },
                                         .onBody =
                                             [&](std::string_view piece) {
                                               response.body.append(piece);
                                               return platform::HttpFlow::Continue;
                                             }});
  if (!outcome) return std::unexpected(outcome.error());
  return response;
}

std::vector<std::pair<std::string, std::string>> apiHeaders() {
  return {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/vnd.github.v3+json"}};
}

}  // namespace

// Each step runs only if the one before it succeeded, so `patch` is set only when all three
// numbers and both dots were there. "v2.65.1-rc1" loses its "v", yields 2, 65 and 1, and leaves
// "-rc1" unread in `rest`; Raw keeps "2.65.1-rc1". "2.65" stops at the missing second dot and is
// an error.
Result<Version> ParseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = trimmed(text);
  std::string_view rest = text;
  const auto major = takeNumber(rest);
  const bool firstDot = major && takeDot(rest);
  const auto minor = firstDot ? takeNumber(rest) : std::nullopt;
  const bool secondDot = minor && takeDot(rest);
  const auto patch = secondDot ? takeNumber(rest) : std::nullopt;
  if (!patch) return Failf("invalid version format: {}", text);
  return Version{*major, *minor, *patch, std::string(text)};
}

// The first number that differs decides: 3.0.0 is newer than 2.65.9. Equal numbers are not newer,
// and since Raw is not compared, 2.65.1 does not count as newer than 2.65.1-rc1.
bool IsNewer(const Version& candidate, const Version& current) {
  if (candidate.Major != current.Major) return candidate.Major > current.Major;
  if (candidate.Minor != current.Minor) return candidate.Minor > current.Minor;
  return candidate.Patch > current.Patch;
}

Result<Release> ParseRelease(std::string_view json) {
  auto value = DecodeJSON(json);
  if (!value) return std::unexpected(value.error());
  return releaseFrom(*value);
}

// One malformed entry fails the whole list, even if the release wanted by the caller comes before
// it. An empty array is a valid, empty list.
Result<std::vector<Release>> ParseReleases(std::string_view json) {
  auto value = DecodeJSON(json);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return Failf("json: cannot unmarshal {} into a list of releases", value->type_name());
  std::vector<Release> releases;
  for (const Json& item : *value) {
    auto release = releaseFrom(item);
    if (!release) return std::unexpected(release.error());
    releases.push_back(std::move(*release));
  }
  return releases;
}

// The surrounding white space goes first, so a leading line break does not produce an empty word.
// In "<digest>  agent.exe" the word ends at the first space and the file name is ignored.
Result<std::string> ParseSHA256File(std::string_view body) {
  body = trimmed(body);
  const auto end = std::ranges::find_if(body, isSpace);
  const std::string_view word = body.substr(0, static_cast<std::size_t>(end - body.begin()));
  if (word.empty()) return Fail("invalid SHA256 file format");
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  if (word.size() != 64) return Failf("invalid SHA256 hash length: {}", word.size());
  return lower(word);
}

Result<Release> GitHubClient::GetLatestRelease() const {
  const std::string url =
      fmt::format("{}/repos/{}/{}/releases/latest", source_.apiBase, source_.owner, source_.repository);
  auto response = getText(url, apiHeaders(), timeout_);
  if (!response) return Wrap(response.error(), "failed to fetch release");
  // 404 gets its own message because the API gives it when there is no published release, which is
  // not a fault of the service.
  if (response->status == 404) return Fail("no release found");
  if (response->status != 200) return Failf("GitHub API returned status {}", response->status);
  auto release = ParseRelease(response->body);
  if (!release) return Wrap(release.error(), "failed to parse release");
  return release;
}

Result<Release> GitHubClient::GetLatestBetaRelease() const {
  const std::string url =
      fmt::format("{}/repos/{}/{}/releases?per_page=20", source_.apiBase, source_.owner, source_.repository);
  auto response = getText(url, apiHeaders(), timeout_);
  if (!response) return Wrap(response.error(), "failed to fetch releases");
  if (response->status != 200) return Failf("GitHub API returned status {}", response->status);
  auto releases = ParseReleases(response->body);
  if (!releases) return Wrap(releases.error(), "failed to parse releases");
  // The first match is returned, so "newest" rests on the order in which the API lists the
  // releases. Drafts are passed over even when they are marked as prereleases.
  for (auto& release : *releases) {
    if (release.Prerelease && !release.Draft) return std::move(release);
  }
  return Fail("no beta release found");
}

// The error and the empty optional mean different things: an error says the check could not be
// made, an empty optional says it was made and nothing newer exists.
Result<std::optional<UpdateInfo>> GitHubClient::CheckForUpdate(std::string_view current,
                                                               std::string_view channel) const {
  auto running = ParseVersion(current);
  if (!running) return Wrap(running.error(), "failed to parse current version");
  // Any channel name other than "beta" gets the latest regular release, so an unknown or empty
  // channel is not an error.
  auto release = channel == "beta" ? GetLatestBetaRelease() : GetLatestRelease();
  if (!release) return std::unexpected(release.error());
  auto remote = ParseVersion(release->TagName);
  if (!remote) return Wrap(remote.error(), "failed to parse remote version");
  if (!IsNewer(*remote, *running)) return std::nullopt;

  // Both sides are lower-cased, so the match ignores case. The names build on each other: for an
  // executable "agent.exe" they are "agent.exe.sha256" and "agent.exe.sha256.sig".
  const std::string exeName = lower(platform::AgentAssetName(release->TagName));
  const std::string checksumName = exeName + ".sha256";
  const std::string signatureName = checksumName + ".sig";
  // These point into release->Assets, so that list must not change until the addresses are copied
  // into the result. If two assets share a name, the later one is used.
  const ReleaseAsset* exe = nullptr;
  const ReleaseAsset* checksum = nullptr;
  const ReleaseAsset* signature = nullptr;
  for (const auto& asset : release->Assets) {
    const std::string name = lower(asset.Name);
    if (name == exeName) exe = &asset;
    if (name == checksumName) checksum = &asset;
    if (name == signatureName) signature = &asset;
  }
  // Only the executable is required. A missing checksum or signature becomes an empty address, and
  // the caller has to decide whether to go on without it.
  if (exe == nullptr) return Failf("agent exe asset not found for {}", release->TagName);
  return UpdateInfo{.Version = *remote,
                    .TagName = release->TagName,
                    .ExeURL = exe->BrowserDownloadURL,
                    .ExeSize = exe->Size,
                    .SHA256URL = checksum != nullptr ? checksum->BrowserDownloadURL : "",
                    .SignatureURL = signature != nullptr ? signature->BrowserDownloadURL : "",
                    .IsPrerelease = release->Prerelease};
}

// The body is returned byte for byte, without trimming, because a signature over the checksum file
// covers its exact bytes.
Result<std::string> GitHubClient::DownloadChecksumFile(const std::string& url) const {
  auto response = getText(url, {{"User-Agent", std::string(kUserAgent)}}, timeout_);
  if (!response) return Wrap(response.error(), "failed to download SHA256");
  if (response->status != 200) return Failf("failed to download SHA256: status {}", response->status);
  return std::move(response->body);
}

// Returns only the digest. A caller that also needs the text for VerifySignature should use
// DownloadChecksumFile and parse that same text, instead of fetching the file twice.
Result<std::string> GitHubClient::DownloadSHA256(const std::string& url) const {
  auto body = DownloadChecksumFile(url);
  if (!body) return std::unexpected(body.error());
  return ParseSHA256File(*body);
}

Result<std::string> GitHubClient::DownloadAsset(const std::string& url) const {
  auto response = getText(url, {{"User-Agent", std::string(kUserAgent)}}, timeout_);
  if (!response) return Wrap(response.error(), "download failed");
  if (response->status != 200) return Failf("download failed: status {}", response->status);
  return std::move(response->body);
}

}  // namespace dravonik::updater
