/*
 * Tests the updater from its parsers up to whole runs against an HTTP server on this machine. The
 * first tests cover version numbers, checksum files and the choice of a release; the later ones
 * publish a release on ReleaseServer and drive a ReleaseUpdater through check, download and
 * install. They judge a run by its result, the files left in a temporary update folder, the saved
 * state and the requests the server saw. No agent is started, because the fixture records the
 * command instead. The executable, checksum and signature constants belong together and have to
 * change together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/json.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/update_files.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "updater/release.h"
#include "updater/release_updater.h"
#include "updater/signature.h"

namespace dravonik::updater {
namespace {

using Server = LoopbackHttpServer;
using platform::JoinPath;

// The whole file; empty when it cannot be read.
std::string ReadBinaryFile(const std::string& path) { return platform::ReadFile(path).value_or(""); }

// Covers the order of versions and which spellings are accepted.
TEST(UpdaterVersion, ParsesAndCompares) {
  struct Case {
    std::string_view remote, current;
    bool newer;
  };
  // "v2.65.10" against "v2.65.9" needs the parts compared as numbers, since as text "10" sorts
  // before "9". A release candidate is not newer than the release of the same number. A space
  // after the "v" or at the end is accepted, while the list of bad versions below has one before
  // the "v".
  const Case cases[] = {
      {"v2.65.0", "v2.65.0", false}, {"2.66.0", "v2.65.0", true},   {"v2.65.1-rc1", "v2.65.1", false},
      {"v3.0.0", "v2.65.0", true},   {"v2.64.9", "v2.65.0", false}, {"v2.65.10", "v2.65.9", true},
      {"v 2.66.0", "v2.65.0", true}, {"v2.66.0 ", "v2.65.0", true},
  };
  for (const auto& c : cases) {
    auto remote = ParseVersion(c.remote);
    auto current = ParseVersion(c.current);
    ASSERT_TRUE(remote && current) << c.remote;
    EXPECT_EQ(IsNewer(*remote, *current), c.newer) << c.remote << " against " << c.current;
  }
  // Raw loses the leading "v" and keeps the suffix.
  EXPECT_EQ(ParseVersion("v2.65.1-rc1")->Raw, "2.65.1-rc1");
  // One "v" is taken off and no more, all three parts must be there, and a part too large to hold
  // is refused and not wrapped round.
  for (std::string_view bad : {"latest", "2.65", "vv2.65.0", " v2.65.0", "2.x.0", "99999999999.0.0"})
    EXPECT_EQ(ParseVersion(bad).error().text().rfind("invalid version format: ", 0), 0u) << bad;
}

// Shows that white space before the digest is skipped, that what follows the first word does not
// matter, and that capitals come back in lower case.
TEST(UpdaterChecksumFile, ReadsTheFirstWordAsTheDigest) {
  const std::string digest(64, 'a');
  struct Case {
    std::string body;
    std::string result;  // the digest, or the error
  };
  const Case cases[] = {
      {digest, digest},
      {std::string(64, 'A') + "\n", digest},
      {digest + "  dravonik-agent-v2.66.0.exe\n", digest},
      {"\n  " + digest + "\tname", digest},
      {std::string(63, 'a') + "  dravonik-agent-v2.66.0.exe", "invalid SHA256 hash length: 63"},
      {" \n\t", "invalid SHA256 file format"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSHA256File(c.body);
    // Puts the digest or the error text into one string, so both kinds of case share a single
    // comparison.
    EXPECT_EQ(parsed ? *parsed : parsed.error().text(), c.result) << c.body;
  }
}

// The releases API and the assets of one repository, served from 127.0.0.1.
class ReleaseServer {
 public:
  // The handler refers to this object, which must therefore stay where it is while the server
  // runs.
  ReleaseServer() : server_([this](const Server::Request& request) { return answer(request); }) {}

  // Replaces an earlier reply for the same target. The lock is needed because requests are
  // answered on another thread while the test goes on.
  void Set(const std::string& target, Server::Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  std::string url(std::string_view target) const { return server_.url(target); }
  // Includes requests that were answered with 404, so a test can also show that something was not
  // asked for.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.target);
    return targets;
  }
  const Server& server() const { return server_; }

  // Puts the API under /api, so the client's requests arrive as "/api/repos/dravonik/agent/...".
  ReleaseSource source() const { return {server_.url("/api"), "dravonik", "agent"}; }

  // A release as the API lists it, with assets of the given names (each served at /assets/<tag>/<name>).
  std::string releaseJson(const std::string& tag, const std::vector<std::string>& assets, bool prerelease = false,
                          bool draft = false, std::int64_t size = 0) const {
    // The one size is given to each asset, the checksum file included. The default of 0 leaves the
    // client without a usable size.
    Json assetList = Json::array();
    for (const auto& name : assets)
      assetList.push_back({{"name", name},
                           {"browser_download_url", url("/assets/" + tag + "/" + name)},
                           {"size", size},
                           {"content_type", "application/octet-stream"}});
    return Json{{"tag_name", tag},
                {"name", "Release " + tag},
                {"prerelease", prerelease},
                {"draft", draft},
                {"published_at", "2026-01-02T03:04:05Z"},
                {"assets", assetList},
                {"body", "notes"}}
        .dump();
  }

 private:
  // The target includes the query, so "releases?per_page=20" has to be set in full. The reply is
  // copied out under the lock, and a target never set gives 404.
  Server::Reply answer(const Server::Request& request) {
    std::lock_guard lock(mutex_);
    const auto found = replies_.find(request.target);
    return found != replies_.end() ? found->second : Server::Reply{404, R"({"message":"Not Found"})"};
  }

  std::mutex mutex_;
  std::map<std::string, Server::Reply> replies_;
  // Declared last, so the lock and the replies exist before the first request can arrive and
  // outlive the server at the end.
  Server server_;
};

const std::string kExe = platform::AgentAssetName("v2.66.0");

// The stable channel asks for one release and the beta channel for a list, so the two targets are
// set separately and an answer also shows which one was used.
TEST(UpdaterRelease, ChecksTheChannelsNewestRelease) {
  ReleaseServer releases;
  GitHubClient client(releases.source());
  const std::string latest = "/api/repos/dravonik/agent/releases/latest";
  const std::string list = "/api/repos/dravonik/agent/releases?per_page=20";
  struct Case {
    std::string name;
    std::string latestBody;  // empty: 404
    std::string result;      // the update's tag, "none", or the error
  };
  // A release that is not newer is a success without a value, while a bad tag, a missing
  // executable or an unreadable body is an error.
  const Case cases[] = {
      {"same version", releases.releaseJson("v2.65.0", {platform::AgentAssetName("v2.65.0")}), "none"},
      {"no v", releases.releaseJson("2.66.0", {platform::AgentAssetName("2.66.0")}), "2.66.0"},
      {"major", releases.releaseJson("v3.0.0", {platform::AgentAssetName("v3.0.0")}), "v3.0.0"},
      {"older", releases.releaseJson("v2.64.0", {platform::AgentAssetName("v2.64.0")}), "none"},
      {"bad tag", releases.releaseJson("latest", {}), "failed to parse remote version: invalid version format: latest"},
      {"no exe", releases.releaseJson("v2.66.0", {"notes.txt"}), "agent exe asset not found for v2.66.0"},
      {"not json", "{", "failed to parse release: "},
      {"wrong type", R"({"tag_name":"v2.66.0","draft":"no"})", "failed to parse release: "},
      {"missing", "", "no release found"},
  };
  for (const auto& c : cases) {
    releases.Set(latest, c.latestBody.empty() ? Server::Reply{404, "{}"} : Server::Reply{200, c.latestBody});
    auto update = client.CheckForUpdate("v2.65.0", "stable");
    // Flattens the three outcomes, an error, no update and an update, into one text.
    const std::string result = !update ? update.error().text() : *update ? (*update)->TagName : "none";
    // Compares as many characters as the case gives, which leaves the JSON parser's own wording
    // after "failed to parse release: " open.
    EXPECT_EQ(result.substr(0, c.result.size()), c.result) << c.name << ": " << result;
  }
  releases.Set(latest, {502, "bad gateway"});
  // An empty channel goes to the same target as "stable": the 502 is set there and nowhere else.
  EXPECT_EQ(client.CheckForUpdate("v2.65.0", "").error().text(), "GitHub API returned status 502");
  // The target still answers 502, so this error shows that the running version is parsed before
  // the answer counts.
  EXPECT_EQ(client.CheckForUpdate("dev", "stable").error().text(),
            "failed to parse current version: invalid version format: dev");

  // Every request names the updater and the API version.
  const auto request = releases.server().requests().front();
  EXPECT_EQ(request.header("User-Agent"), "Dravonik-Agent-Updater/1.0");
  EXPECT_EQ(request.header("Accept"), "application/vnd.github.v3+json");

  // Asset names compare without case; the last of equal names counts; the checksum file is optional.
  std::string upper = kExe;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Lists the executable twice, in its usual spelling and in capitals, with the checksum file in
  // capitals. The URLs expected below are those of the capital names.
  Json release = Json::parse(releases.releaseJson("v2.66.0", {kExe, upper, upper + ".SHA256"}, false, false, 1234));
  releases.Set(latest, {200, release.dump()});
  auto update = client.CheckForUpdate("v2.65.0", "stable");
  ASSERT_TRUE(update && *update) << (update ? "none" : update.error().text());
  EXPECT_EQ((*update)->ExeURL, releases.url("/assets/v2.66.0/" + upper));
  EXPECT_EQ((*update)->SHA256URL, releases.url("/assets/v2.66.0/" + upper + ".SHA256"));
  EXPECT_EQ((*update)->ExeSize, 1234);
  EXPECT_EQ((*update)->Version.Minor, 66);
  EXPECT_FALSE((*update)->IsPrerelease);
  releases.Set(latest, {200, releases.releaseJson("v2.66.0", {kExe})});
  // A missing checksum file is no error at this stage; the URL stays empty and DownloadUpdate
  // refuses the release later.
  EXPECT_EQ((*client.CheckForUpdate("v2.65.0", "stable"))->SHA256URL, "");

  // The beta channel takes the first prerelease that is no draft, even behind a newer stable release.
  const std::string beta = platform::AgentAssetName("v2.66.0-beta.2");
  // v2.67.0 is passed over as no prerelease and v2.68.0-beta.1 as a draft, which leaves
  // v2.66.0-beta.2. The first two have no assets, so choosing either would show as an error.
  releases.Set(list, {200, "[" + releases.releaseJson("v2.67.0", {}) + "," +
                               releases.releaseJson("v2.68.0-beta.1", {}, true, true) + "," +
                               releases.releaseJson("v2.66.0-beta.2", {beta}, true) + "]"});
  update = client.CheckForUpdate("v2.65.0", "beta");
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->TagName, "v2.66.0-beta.2");
  EXPECT_TRUE((*update)->IsPrerelease);
  releases.Set(list, {200, "[" + releases.releaseJson("v2.67.0", {}) + "]"});
  // A list without a prerelease is an error here, not "no update".
  EXPECT_EQ(client.CheckForUpdate("v2.65.0", "beta").error().text(), "no beta release found");
  // An object where the list should be must fail as unreadable and not pass for an empty list.
  releases.Set(list, {200, "{}"});
  EXPECT_EQ(client.CheckForUpdate("v2.65.0", "beta").error().text().rfind("failed to parse releases: ", 0), 0u);
}

// The test release's executable, its checksum file, and that file's signature by the test key.
const std::string kNewExe = [] {
  // A fixed formula gives the same 200000 bytes in each run, so the digest below can be a
  // constant. The values go from 0 to 250 and wrap, as at i = 36, where 252 % 251 is 1. They
  // include zero bytes and line ends, which a transfer treating the file as text would damage.
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>((i * 7) % 251);
  return body;
}();
// The digest is that of kNewExe. The signature covers this whole text, the line end included, so
// changing a single character of it calls for a new signature.
const std::string kChecksum =
    "ff41b7e9cc397e9de1484b9ba8bd73b47c1bdfbc363d738bde401789cca5ef56  dravonik-agent-v2.66.0.exe\n";
constexpr const char* kSigningKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbI6ehCTANcVLOmV/W1P9fgAin3A3UQadpS2izkVno1z7N4I5Wby+goCd1iqNz7Vj8Usd3TdshdNZ"
    "ninssfkOWA==";
constexpr const char* kGoodSignature =
    "MEYCIQD2M+q9cVfe4AfZF0yOE6365YR/JrP0PeiqUFO6KFZgswIhAKzYIAecdxpcst4X6dOIoGup61pPjJ7dzpDNtXoGa6p2";
// Well formed but made with a different key, so it gets as far as the comparison and fails there.
constexpr const char* kOtherKeysSignature =
    "MEQCIHXWxJljdwWHaecF+86lyf+i2JiQ/AIyEcwXhbU6zGbIAiBz4y0sjBhoOq2AZCBz/OCHxmrGuy8D2T2tpNVZlGc1Lg==";

// The server hands out signatures as raw bytes, so the constants are decoded before they are
// published.
std::string decoded(const char* base64) {
  auto bytes = platform::Base64Decode(base64);
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

// A test publishes a release, makes an updater and then calls it. The updaters of one test share
// the folder, so a later one starts from the state an earlier one saved, and they share the list
// of started commands.
class Updater : public ::testing::Test {
 protected:
  const std::string latest = "/api/repos/dravonik/agent/releases/latest";
  const std::string assets = "/assets/v2.66.0/";

  // A release v2.66.0 with the executable and, when given, the checksum file and its signature.
  void publish(std::optional<std::string> checksum, std::optional<std::string> signature = std::nullopt,
               std::int64_t size = 0) {
    // Files that are not given are left out of the listing. One served by an earlier call stays on
    // the server, but the new listing no longer leads to it.
    std::vector<std::string> names{kExe};
    if (checksum) {
      names.push_back(kExe + ".sha256");
      releases.Set(assets + kExe + ".sha256", {200, *checksum});
    }
    if (signature) {
      names.push_back(kExe + ".sha256.sig");
      releases.Set(assets + kExe + ".sha256.sig", {200, *signature});
    }
    // Sets the usual complete reply, so a test that wants another one must set it after publish.
    releases.Set(assets + kExe, {200, kNewExe});
    releases.Set(latest, {200, releases.releaseJson("v2.66.0", names, false, false, size)});
  }

  // The updater reads its saved state while it is being made, so a test that prepares a state file
  // has to write it first.
  std::unique_ptr<ReleaseUpdater> makeUpdater(std::optional<platform::P256PublicKey> key = std::nullopt) {
    UpdaterSettings settings{.source = releases.source(), .signingKey = key, .updateDirectory = folder.path()};
    // A fixed path, so the command passed to the new version can be compared word for word.
    settings.executablePath = [] { return Result<std::string>("/opt/agent/dravonik-agent"); };
    settings.startProcess = [this](const platform::Command& command) {
      started.push_back(command);
      return Result<>{};
    };
    // Copied at this point; a change to the fixture's limit afterwards has no effect on this
    // updater.
    settings.downloadTimeout = downloadTimeout;
    return std::make_unique<ReleaseUpdater>("v2.65.0", std::move(settings));
  }

  // The files left in the release's folder.
  std::vector<std::string> tagFolder() const {
    std::vector<std::string> names;
    const std::filesystem::path path = std::filesystem::path(folder.path()) / "v2.66.0";
    // A folder never made counts the same as an empty one, so a refusal before the download and a
    // removal after it can be tested alike.
    if (!std::filesystem::exists(path)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Follows the layout DownloadUpdate uses: update folder, then tag, then asset name.
  std::string downloaded() const { return JoinPath(JoinPath(folder.path(), "v2.66.0"), kExe); }

  ReleaseServer releases;
  TempDir folder;
  std::vector<platform::Command> started;
  // Long enough not to matter, except in the test that shortens it.
  std::chrono::milliseconds downloadTimeout = std::chrono::minutes(10);
};

// Follows one release through the three calls and compares status changes, log lines and saved
// state along the way.
TEST_F(Updater, DownloadsVerifiesAndInstalls) {
  std::string checksum = kChecksum;
  // Turns the 64 digits into capitals and leaves the file name alone, to show that the digest is
  // compared without regard to case.
  for (std::size_t i = 0; i < 64; ++i) checksum[i] = static_cast<char>(std::toupper(checksum[i]));
  publish(checksum);
  auto updater = makeUpdater();
  std::vector<UpdateStatus> statuses;
  updater->SetStatusCallback([&](UpdateStatus status) { statuses.push_back(status); });
  // Starts capturing before the check, so the list compared at the end covers the whole run.
  LogCapture log;
  auto tag = updater->CheckForUpdate();
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(*tag, "v2.66.0");
  std::vector<DownloadProgress> progress;
  auto done = updater->DownloadUpdate([&](const DownloadProgress& step) { progress.push_back(step); });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(ReadBinaryFile(downloaded()), kNewExe);
  // One name and no more: no partial file may stay beside the finished one.
  EXPECT_EQ(tagFolder(), std::vector<std::string>{kExe});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().received, kNewExe.size());
  // The listing gives a size of 0 here, so the total must come from the length the server
  // announces.
  EXPECT_EQ(progress.back().total, kNewExe.size());
  EXPECT_DOUBLE_EQ(progress.back().percent, 100.0);
  EXPECT_EQ(updater->State().DownloadedVersion, "v2.66.0");
  // Reads the file and not the updater's memory, to show that the path was really saved.
  EXPECT_EQ(DecodeUpdateState(ReadBinaryFile(JoinPath(folder.path(), "update_state.json"))).DownloadPath, downloaded());

  ASSERT_TRUE(updater->InstallUpdate());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (platform::Command{downloaded(), {"--update-from", "/opt/agent/dravonik-agent"}}));
  // Nothing follows Installing: after a successful start the updater does not go back to Idle.
  EXPECT_EQ(statuses,
            (std::vector<UpdateStatus>{UpdateStatus::Checking, UpdateStatus::Available, UpdateStatus::Downloading,
                                       UpdateStatus::Ready, UpdateStatus::Installing}));
  const auto state = DecodeUpdateState(ReadBinaryFile(JoinPath(folder.path(), "update_state.json")));
  // The path is gone once the new version has started, while the time of the last check stays.
  EXPECT_EQ(state.DownloadPath, "");
  EXPECT_NE(state.LastCheck, "");
  const std::vector<std::string> expected = {
      "🔍 Checking for updates (channel: stable, current: v2.65.0)",
      "🆕 Update available: v2.66.0",
      fmt::format("📥 Downloading {} to {}", releases.url(assets + kExe), downloaded()),
      fmt::format("✅ Downloaded {} bytes to {}", kNewExe.size(), downloaded()),
      "🔐 Verifying SHA256...",
      "✅ SHA256 verified: ff41b7e9cc397e9d...",
      "✅ Download complete and verified",
      fmt::format("🚀 Starting new version with update mode: {} --update-from /opt/agent/dravonik-agent", downloaded()),
      "✅ New version started, exiting for update...",
  };
  // Compares the complete list, so an added, missing or reordered message fails too.
  EXPECT_EQ(log.Messages(), expected);
  // The first installation cleared the path, so the same file is not started twice.
  EXPECT_EQ(updater->InstallUpdate().error().text(), "no update downloaded");
}

TEST_F(Updater, NeverInstallsAnUnverifiedRelease) {
  struct Case {
    std::string name;
    std::optional<std::string> checksum;
    std::string error;
  };
  // Has the length of a digest, so it passes the parser and fails in the comparison with the file.
  const std::string wrong = std::string(64, '0');
  const Case cases[] = {
      {"no checksum file", std::nullopt, "release v2.66.0 has no SHA256 checksum file: refusing to install it"},
      {"mismatch", wrong + "\n",
       "SHA256 mismatch: expected " + wrong + ", got ff41b7e9cc397e9de1484b9ba8bd73b47c1bdfbc363d738bde401789cca5ef56"},
      {"63 digits", kChecksum.substr(1), "failed to get SHA256: invalid SHA256 hash length: 63"},
      {"empty", "\n", "failed to get SHA256: invalid SHA256 file format"},
  };
  // The cases share one folder. A failed download records no path, so the next updater does not
  // inherit anything to install.
  for (const auto& c : cases) {
    publish(c.checksum);
    auto updater = makeUpdater();
    ASSERT_TRUE(updater->CheckForUpdate());
    auto done = updater->DownloadUpdate({});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().text(), c.error) << c.name;
    EXPECT_EQ(updater->Status(), UpdateStatus::Error);
    // The error returned and the one kept for later must be the same.
    EXPECT_EQ(updater->LastError(), done.error());
    // Where the executable had already arrived, it must be gone again.
    EXPECT_EQ(tagFolder(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(updater->InstallUpdate().error().text(), "no update downloaded");
  }
  EXPECT_TRUE(started.empty());
  // Without a checksum file the executable is not even fetched.
  const auto targets = releases.Targets();
  // Three of the four cases fetch it: the mismatch, the short digest and the empty file are
  // noticed after the transfer.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), assets + kExe), 3);
}

// The server leaves out the length, so the size in the release listing is the one source for a
// total. With 200000 listed the progress counts up to it; with 0 the total is unknown and no
// progress is reported, though the download still succeeds.
TEST_F(Updater, ReportsProgressAgainstTheKnownSize) {
  for (std::int64_t size : {std::int64_t{200000}, std::int64_t{0}}) {
    publish(kChecksum, std::nullopt, size);
    // Comes after publish, which would otherwise put the reply with a length back.
    releases.Set(assets + kExe, {.status = 200, .body = kNewExe, .announceLength = false});
    auto updater = makeUpdater();
    ASSERT_TRUE(updater->CheckForUpdate());
    std::vector<DownloadProgress> progress;
    auto done = updater->DownloadUpdate([&](const DownloadProgress& step) { progress.push_back(step); });
    ASSERT_TRUE(done) << done.error().text();
    if (size == 0) {
      EXPECT_TRUE(progress.empty());
    } else {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().total, 200000u);
      EXPECT_EQ(progress.back().received, kNewExe.size());
    }
    (void)platform::RemoveFile(downloaded());
  }
}

// Covers a transfer that stops halfway and one the server refuses; neither may leave a file or
// anything to install.
TEST_F(Updater, GivesUpOnAStalledDownload) {
  publish(kChecksum);
  // Sends 50000 of the 200000 bytes and then nothing more, with the connection left open.
  releases.Set(assets + kExe, {.status = 200, .body = kNewExe, .stallAfter = 50000});
  // Has to be set before makeUpdater, which copies it.
  downloadTimeout = std::chrono::seconds(2);
  auto updater = makeUpdater();
  ASSERT_TRUE(updater->CheckForUpdate());
  const auto start = std::chrono::steady_clock::now();
  auto done = updater->DownloadUpdate({});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text().rfind("download error: ", 0), 0u) << done.error().text();
  // The download's time limit ends it, long before the server would let go.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  // The 50000 bytes that did arrive must not stay behind.
  EXPECT_EQ(tagFolder(), std::vector<std::string>{});
  EXPECT_EQ(updater->InstallUpdate().error().text(), "no update downloaded");

  releases.Set(assets + kExe, {403, "forbidden"});
  // The same updater is used again, which shows that an earlier error does not block a new check
  // and download.
  ASSERT_TRUE(updater->CheckForUpdate());
  EXPECT_EQ(updater->DownloadUpdate({}).error().text(), "download failed: status 403");
  EXPECT_EQ(tagFolder(), std::vector<std::string>{});
}

// Writes state files by hand and makes a new updater for each, as a restart of the agent would.
TEST_F(Updater, KeepsItsStateBetweenRuns) {
  publish(kChecksum);
  const std::string statePath = JoinPath(folder.path(), "update_state.json");
  ASSERT_TRUE(platform::WriteSecretFile(statePath, R"({"ignored_version":"v2.66.0","auto_update":"yes"})",
                                        platform::SecretScope::User));
  {
    auto updater = makeUpdater();
    LogCapture log;
    auto tag = updater->CheckForUpdate();
    ASSERT_TRUE(tag);
    // An ignored version looks to the caller like being up to date: a success without a tag. The
    // log alone tells them apart.
    EXPECT_EQ(*tag, std::nullopt);
    EXPECT_EQ(updater->Status(), UpdateStatus::Idle);
    EXPECT_EQ(log.Messages().back(), "⏭️ Version v2.66.0 is ignored");
    // The ignored release is not kept, so it cannot be downloaded by calling the next step anyway.
    EXPECT_EQ(updater->DownloadUpdate({}).error().text(), "no update available");
  }
  // The check saved the state again, so the file now also holds the values that were missing from
  // it.
  const auto saved = Json::parse(ReadBinaryFile(statePath));
  EXPECT_EQ(saved["ignored_version"], "v2.66.0");
  EXPECT_EQ(saved["auto_update"], true);  // the wrong type was skipped
  EXPECT_EQ(saved["channel"], "stable");

  // "beta" in the state file asks for prereleases.
  ASSERT_TRUE(platform::WriteSecretFile(statePath, R"({"channel":"beta"})", platform::SecretScope::User));
  releases.Set("/api/repos/dravonik/agent/releases?per_page=20", {200, "[]"});
  // An empty list is enough: the error comes from the beta target, so the channel must have been
  // read from the file.
  EXPECT_EQ(makeUpdater()->CheckForUpdate().error().text(), "no beta release found");
  ASSERT_TRUE(platform::WriteSecretFile(statePath, "not json", platform::SecretScope::User));
  // Text that is not JSON gives the defaults and does not stop the updater from being made.
  EXPECT_EQ(makeUpdater()->State().Channel, "stable");
}

// With a key set, the checksum file counts only together with a matching signature, and each way
// of failing has its own message.
TEST_F(Updater, InstallsOnlyASignedChecksumWhenTheBuildHasAKey) {
  // The key is given in its PEM form here, with the header and footer lines round the base64 text.
  auto key =
      ParseSigningKey(std::string("-----BEGIN PUBLIC KEY-----\n") + kSigningKey + "\n-----END PUBLIC KEY-----\n");
  ASSERT_TRUE(key) << key.error().text();
  struct Case {
    std::string name;
    std::optional<std::string> signature;
    std::string error;  // empty: installed
  };
  std::string tampered = decoded(kGoodSignature);
  // Flips a single bit and keeps the length. The expected message stops before the reason, so the
  // test does not depend on which step notices the change.
  tampered[10] = static_cast<char>(tampered[10] ^ 1);
  const Case cases[] = {
      {"good", decoded(kGoodSignature), ""},
      {"other key", decoded(kOtherKeysSignature),
       "failed to get SHA256: checksum file signature is not valid: "
       "signature does not match"},
      {"tampered", tampered, "failed to get SHA256: checksum file signature is not valid: "},
      {"not a signature", "hello", "failed to get SHA256: checksum file signature is not valid: invalid signature: "},
      {"missing", std::nullopt, "release v2.66.0 has no checksum signature: refusing to install it"},
  };
  for (const auto& c : cases) {
    // A case without a signature leaves it out of the listing, and the refusal then comes before
    // the executable is fetched.
    publish(kChecksum, c.signature);
    auto updater = makeUpdater(*key);
    ASSERT_TRUE(updater->CheckForUpdate());
    auto done = updater->DownloadUpdate({});
    // The file of the case that succeeds is removed again, because the refused cases after it
    // expect an empty folder.
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().text();
      EXPECT_EQ(ReadBinaryFile(downloaded()), kNewExe);
      (void)platform::RemoveFile(downloaded());
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().text().substr(0, c.error.size()), c.error) << c.name << ": " << done.error().text();
      EXPECT_EQ(tagFolder(), std::vector<std::string>{}) << c.name;
    }
  }
  // A checksum file changed after signing fails too.
  publish(kChecksum + " ", decoded(kGoodSignature));
  // The added space follows the line end, so the digest would still parse and match. The failure
  // must therefore come from the signature, which covers the whole file.
  auto updater = makeUpdater(*key);
  ASSERT_TRUE(updater->CheckForUpdate());
  EXPECT_FALSE(updater->DownloadUpdate({}));
  // Four characters of valid base64 give far too few bytes for a key.
  EXPECT_FALSE(ParseSigningKey("MFkw"));
}

}  // namespace
}  // namespace dravonik::updater
