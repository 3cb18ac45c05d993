/*
 * Finds an OpenH264 library on disk or, when none exists, downloads one and returns its path.
 * Existing files win: the candidate paths are searched first, then the system copies. Otherwise
 * the digest setting, the decompressor and a writable folder are checked before any transfer
 * starts. The download streams each piece through the bzip2 decoder into a temporary file and a
 * hasher, and that file gets its final name only after the digest matches. Failures come back as
 * Result errors with the failing step in the text.
 */
#include "encoder/openh264_provisioning.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/download_progress.h"
#include "base/log.h"
#include "config/build_settings.h"
#include "encoder/bzip2_decoder.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/http_client.h"
#include "platform/openh264_library.h"
#include "platform/process.h"

namespace dravonik::encoder {
namespace {

// Used only in the log line; the file name and URL are set elsewhere, so changing this alone does
// not select another release.
constexpr const char* kVersion = "2.1.1";
constexpr double kMegabyte = 1048576.0;

// Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be read
// in the platform's narrow encoding, which on Windows is often a code page.
std::filesystem::path fromUtf8(const std::string& path) { return std::u8string(path.begin(), path.end()); }

// "[a b c]"
std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? " " : "") + item;
  return text + "]";
}

// Two lower-case digits per byte, so 10 gives "0a"; check() compares this text directly with the
// lower-cased setting.
std::string hex(const platform::Sha256Digest& digest) {
  std::string text;
  for (auto byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

// The digest setting as lower-case hex, or why it cannot be used.
Result<std::string> expectedDigest(const std::string& setting) {
  if (setting.empty()) return Fail("OpenH264 download is disabled: this build has no SHA-256 digest of the library");
  std::string digest;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char c : setting) digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digest.size() != 64 || !std::ranges::all_of(digest, [](char c) { return std::isxdigit(c) != 0; }))
    return Failf("OpenH264 download is disabled: the SHA-256 digest setting \"{}\" is not 64 hex digits", setting);
  return digest;
}

// The first candidate whose folder exists or can be made and takes a new file.
std::optional<std::string> writableTarget(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    const std::string folder = platform::DirName(candidate);
    if (!platform::CreatePrivateFolders(folder)) continue;
    // An existing folder may still refuse new files, so a real one is created and removed again.
    // Failing to remove it does not rule the candidate out.
    auto probe = platform::CreateTemporaryFile(folder, "openh264-write-test-*");
    if (!probe) continue;
    (void)platform::RemoveFile(*probe);
    return candidate;
  }
  return std::nullopt;
}

// The download into "<target>.tmp": the body through the decompressor into the file and the digest. The first
// failure is kept as the result's error and stops the transfer.
class Download {
 public:
  Download(std::string target, const std::string& url) : target_(std::move(target)), url_(url) {}
  // The object owns an open FILE*, and a copy would close it a second time.
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  // Run leaves file_ null whenever it returns, so this closes the file only if an exception cut
  // Run short.
  ~Download() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // The decompressed file, checked against the digest, under the target's name: its size in bytes.
  Result<std::int64_t> Run(const std::string& digest) {
    auto outcome = platform::DownloadHttp(
        {.url = url_}, {.onResponse = [this](long status, std::int64_t length) { return onResponse(status, length); },
                        .onBody = [this](std::string_view piece) { return onBody(piece); }});
    // A callback that stopped the transfer has already stored its reason, which is more precise
    // than the transfer's own outcome.
    if (!failure_ && !outcome) failure_ = outcome.error().Wrap("failed to download OpenH264");
    if (!failure_) check(digest);
    if (failure_) {
      if (file_ != nullptr) std::fclose(file_);
      file_ = nullptr;
      // Removal follows the close because Windows normally refuses to delete an open file.
      // created_ is set only once this object has opened the file, so an HTTP 404 leaves an older
      // .tmp file untouched.
      if (created_) (void)platform::RemoveFile(temporary());
      return std::unexpected(*failure_);
    }
    return written_;
  }

 private:
  std::string temporary() const { return target_ + ".tmp"; }

  platform::HttpFlow onResponse(long status, std::int64_t length) {
    if (status != 200) return stop(Error(fmt::format("failed to download OpenH264: HTTP {}", status)));
    auto file = platform::OpenTruncated(temporary());
    if (!file) return stop(file.error().Wrap("failed to create DLL file"));
    file_ = *file;
    created_ = true;
    // The length is known only now, hence the optional; onBody dereferences it and relies on this
    // having run first.
    progress_.emplace("🎬 OpenH264 download", length, DownloadProgressLines::Clock::now());
    return platform::HttpFlow::Continue;
  }

  platform::HttpFlow onBody(std::string_view piece) {
    // Counted before decompression, so that it compares with the response's length, which is also
    // in compressed bytes.
    received_ += static_cast<std::int64_t>(piece.size());
    auto decoded = decoder_.Feed(piece, [this](std::string_view bytes) { return write(bytes); });
    if (!decoded) return stop(decoded.error().Wrap("failed to decompress OpenH264"));
    if (auto line = progress_->Update(received_, DownloadProgressLines::Clock::now())) log::Print(*line);
    return platform::HttpFlow::Continue;
  }

  Result<> write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      return Failf("write {}: {}", temporary(), std::strerror(errno));
    written_ += static_cast<std::int64_t>(bytes.size());
    // The digest covers the decompressed bytes, so the setting must be that of the unpacked
    // library, not of the .bz2 file.
    return hasher_.Update(bytes);
  }

  // The whole stream arrived, the file is on disk and closed, its digest is the expected one, and it has its name.
  void check(const std::string& digest) {
    // Reached when the transfer reports success but onResponse never ran.
    if (file_ == nullptr) {
      failure_ = Error("failed to download OpenH264: no answer");
      return;
    }
    Result<> complete = decoder_.Finish();
    if (complete) complete = platform::SyncToDisk(file_);
    // Closes even after an earlier failure, and clears file_ so that neither Run nor the
    // destructor closes it again. A close error is reported only if nothing failed before it.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (complete && !closed) complete = Failf("close {}: {}", temporary(), std::strerror(errno));
    if (!complete) {
      failure_ = complete.error().Wrap("failed to decompress OpenH264");
      return;
    }
    auto actual = hasher_.Finish();
    if (!actual) {
      failure_ = actual.error().Wrap("failed to verify OpenH264");
      return;
    }
    if (hex(*actual) != digest) {
      failure_ = Error(
          fmt::format("failed to verify OpenH264: SHA-256 {} does not match the expected {}", hex(*actual), digest));
      return;
    }
    // Comes last because a later search accepts a candidate by its existence alone; a partial
    // download must never carry the final name.
    if (auto renamed = platform::RenameFile(temporary(), target_); !renamed)
      failure_ = renamed.error().Wrap("failed to rename DLL");
  }

  platform::HttpFlow stop(Error error) {
    failure_ = std::move(error);
    return platform::HttpFlow::Stop;
  }

  const std::string target_;
  // A reference, so the caller's string must outlive this object.
  const std::string& url_;
  std::FILE* file_ = nullptr;
  bool created_ = false;
  Bzip2Decoder decoder_;
  platform::Sha256Hasher hasher_;
  std::optional<DownloadProgressLines> progress_;
  std::int64_t received_ = 0;  // compressed bytes
  std::int64_t written_ = 0;   // decompressed bytes
  std::optional<Error> failure_;
};

}  // namespace

Result<OpenH264Sources> DefaultOpenH264Sources() {
  auto executable = platform::ExecutablePath();
  if (!executable) return Wrap(executable.error(), "failed to get executable path");
  const std::string file = platform::OpenH264ReleaseFileName();
  const auto ours = [&](const std::string& root) {
    return platform::JoinPath(platform::JoinPath(platform::JoinPath(root, "DravonikAgent"), "openh264"), file);
  };
  OpenH264Sources sources;
  // Order counts twice: it is the search order and the order in which download folders are tried.
  // Beside the executable comes first, then the user cache, then PROGRAMDATA; unset roots are
  // skipped.
  sources.candidates.push_back(platform::JoinPath(platform::DirName(*executable), file));
  if (const std::string cache = platform::UserCacheRoot(); !cache.empty()) sources.candidates.push_back(ours(cache));
  if (const std::string programData = platform::GetEnv("PROGRAMDATA"); !programData.empty())
    sources.candidates.push_back(ours(programData));
  // Only searched, never used as a download target.
  sources.systemCopies = platform::SystemOpenH264Libraries();
  sources.url = settings::kOpenH264URL;
  sources.sha256 = settings::kOpenH264SHA256;
  return sources;
}

Result<std::filesystem::path> EnsureOpenH264DLL() {
  auto sources = DefaultOpenH264Sources();
  if (!sources) return std::unexpected(sources.error());
  return EnsureOpenH264DLLFrom(*sources);
}

Result<std::filesystem::path> EnsureOpenH264DLLFrom(const OpenH264Sources& sources) {
  // A hit returns before the digest setting is read, so a build without one still works where a
  // library is present.
  for (const auto* places : {&sources.candidates, &sources.systemCopies}) {
    for (const auto& path : *places) {
      if (!platform::PathExists(path)) continue;
      log::Printf("🎬 OpenH264 DLL found: {}", path);
      return fromUtf8(path);
    }
  }

  // Code from the network is loaded only once its digest is known to be the expected one.
  auto digest = expectedDigest(sources.sha256);
  if (!digest) return std::unexpected(digest.error());
  if (!Bzip2Decoder::Available()) return Fail("OpenH264 download is disabled: this build cannot decompress bzip2");
  // Runs after the two checks above because it may create folders, which a disabled download
  // should not leave behind.
  const auto target = writableTarget(sources.candidates);
  if (!target) return Failf("no writable location found for OpenH264 DLL (tried: {})", listText(sources.candidates));

  log::Printf("🎬 Downloading OpenH264 DLL v{}...", kVersion);
  Download download(*target, sources.url);
  auto size = download.Run(*digest);
  if (!size) return std::unexpected(size.error());
  log::Printf("🎬 OpenH264 DLL downloaded: {} ({:.2f} MB)", *target, static_cast<double>(*size) / kMegabyte);
  return fromUtf8(*target);
}

}  // namespace dravonik::encoder
