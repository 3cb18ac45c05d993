/*
 * Streams an update over HTTP into a temporary file beside its destination, and separately checks
 * a file against a SHA-256 digest. The HTTP client drives the download through two callbacks that
 * share the locals of DownloadFile: one settles the status and the total, the other writes pieces
 * and reports progress. The first failure is kept in one variable, and the later steps look at it
 * before they go on. DownloadFile does not check the digest, so its caller has to run VerifySHA256
 * itself.
 */
#include "updater/download.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/download_progress.h"
#include "base/log.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/update_files.h"
#include "updater/release.h"

namespace dravonik::updater {
namespace {

// Zero-padded to two digits a byte: 0x0a gives "0a", so a 32-byte digest gives 64 characters.
std::string hex(const platform::Sha256Digest& digest) {
  std::string text;
  for (auto byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

}  // namespace

Result<> Downloader::DownloadFile(const std::string& url, const std::string& destination, std::int64_t expectedSize) {
  if (auto created = platform::CreateFolders(platform::DirName(destination)); !created)
    return Wrap(created.error(), "failed to create directory");
  const std::string partial = destination + ".tmp";
  auto opened = platform::OpenProgramTruncated(partial);
  if (!opened) return Wrap(opened.error(), "failed to create temp file");
  std::FILE* file = *opened;

  std::optional<Error> failure;
  bool answered = false;
  std::int64_t total = 0;
  std::int64_t received = 0;
  std::optional<DownloadProgressLines> lines;
  auto outcome = platform::DownloadHttp(
      {.url = url, .headers = {{"User-Agent", std::string(kUserAgent)}}, .idleTimeout = idle_, .timeout = timeout_},
      {.onResponse =
           [&](long status, std::int64_t length) {
             if (status != 200) {
               failure = Error(fmt::format("download failed: status {}", status));
               return platform::HttpFlow::Stop;
             }
             answered = true;
             // A negative length means that none was announced. With length -1 and expectedSize
             // 5000 the total is 5000; with both negative it is 0, which switches the progress
             // callback off.
             total = length >= 0 ? length : std::max<std::int64_t>(expectedSize, 0);
             lines.emplace("📥 Update download", total, DownloadProgressLines::Clock::now());
             return platform::HttpFlow::Continue;
           },
       .onBody =
           [&](std::string_view piece) {
             if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
               failure = Error(fmt::format("failed to write file: write {}: {}", partial, std::strerror(errno)));
               return platform::HttpFlow::Stop;
             }
             received += static_cast<std::int64_t>(piece.size());
             if (onProgress_ && total > 0) {
               onProgress_({.received = static_cast<std::uint64_t>(received),
                            .total = static_cast<std::uint64_t>(total),
                            .percent = static_cast<double>(received) / static_cast<double>(total) * 100});
             }
             // `lines` is filled by the response callback, so a piece of the body must not arrive
             // before the status was accepted.
             if (auto line = lines->Update(received, DownloadProgressLines::Clock::now())) log::Print(*line);
             return platform::HttpFlow::Continue;
           }});
  // An error left by a callback is more exact than the one its stop may cause, so it is kept.
  if (!failure && !outcome) failure = outcome.error().Wrap(answered ? "download error" : "download failed");
  if (!failure) {
    if (auto synced = platform::SyncToDisk(file); !synced) failure = synced.error().Wrap("failed to write file");
  }
  // Closed after a failure too, so that the handle is released before the file is renamed or
  // removed. Closing writes out what is still buffered and can itself fail.
  const bool closed = std::fclose(file) == 0;
  if (!failure && !closed) failure = Error(fmt::format("failed to write file: close {}", partial));
  if (!failure) {
    if (auto renamed = platform::RenameFile(partial, destination); !renamed)
      failure = renamed.error().Wrap("failed to rename file");
  }
  if (failure) {
    (void)platform::RemoveFile(partial);
    return std::unexpected(*failure);
  }
  log::Printf("✅ Downloaded {} bytes to {}", received, destination);
  return {};
}

// Hashes in pieces of 64 KiB, so memory use does not grow with the file. The digests are compared
// as exact text: upper-case hex in `expected` fails, and ParseSHA256File returns the lower-case
// form needed here.
Result<> VerifySHA256(const std::string& path, const std::string& expected) {
  auto file = platform::ReadableFile::Open(path);
  if (!file) return Wrap(file.error(), "failed to open file");
  platform::Sha256Hasher hasher;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    auto count = file->Read(buffer);
    if (!count) return Wrap(count.error(), "failed to hash file");
    if (*count == 0) break;
    if (auto hashed = hasher.Update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *count)); !hashed)
      return Wrap(hashed.error(), "failed to hash file");
  }
  auto digest = hasher.Finish();
  if (!digest) return Wrap(digest.error(), "failed to hash file");
  const std::string actual = hex(*digest);
  if (actual != expected) return Failf("SHA256 mismatch: expected {}, got {}", expected, actual);
  log::Printf("✅ SHA256 verified: {}...", actual.substr(0, 16));
  return {};
}

}  // namespace dravonik::updater
