#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "updater/updater.h"

namespace dravonik::updater {

// Fetches a release's executable into a file, reporting its progress.
class Downloader {
 public:
  // The whole download must end within `timeout`; a server that sends nothing for `idle` ends it sooner.
  explicit Downloader(std::chrono::milliseconds timeout = std::chrono::minutes(10),
                      std::chrono::milliseconds idle = std::chrono::seconds(60))
      : timeout_(timeout), idle_(idle) {}

  // Called after each piece of the body when the total is known (announced, or else the expected size).
  void SetProgressCallback(ProgressCallback callback) { onProgress_ = std::move(callback); }

  // Downloads into "<destination>.tmp" and gives it the destination's name once the body is complete; on any
  // failure the partial file is gone. `expectedSize` stands in for a missing content length.
  Result<> DownloadFile(const std::string& url, const std::string& destination, std::int64_t expectedSize);

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds idle_;
  ProgressCallback onProgress_;
};

// Whether the file's SHA-256 digest, as lower-case hex, is `expected`.
Result<> VerifySHA256(const std::string& path, const std::string& expected);

}  // namespace dravonik::updater
