#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace dravonik {

// A clipboard held in memory. Init can be made to fail; reads and writes are counted per format.
class FakeClipboard : public platform::Clipboard {
 public:
  Result<> Init() override {
    std::lock_guard lock(mutex_);
    ++inits_;
    if (!initError_.empty()) return Fail(initError_);
    return {};
  }
  std::vector<std::uint8_t> Read(platform::ClipboardFormat format) override {
    std::lock_guard lock(mutex_);
    ++reads_[format];
    return content_[format];
  }
  Result<> Write(platform::ClipboardFormat format, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    content_[format].assign(bytes.begin(), bytes.end());
    return {};
  }

  // Test controls.
  void Put(platform::ClipboardFormat format, std::span<const std::uint8_t> bytes) { (void)Write(format, bytes); }
  void PutText(const std::string& text) {
    Put(platform::ClipboardFormat::Text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::vector<std::uint8_t> Content(platform::ClipboardFormat format) {
    std::lock_guard lock(mutex_);
    return content_[format];
  }
  int Reads(platform::ClipboardFormat format) {
    std::lock_guard lock(mutex_);
    return reads_[format];
  }
  int Inits() {
    std::lock_guard lock(mutex_);
    return inits_;
  }
  void FailInit(std::string error) {
    std::lock_guard lock(mutex_);
    initError_ = std::move(error);
  }

 private:
  std::mutex mutex_;
  std::map<platform::ClipboardFormat, std::vector<std::uint8_t>> content_;
  std::map<platform::ClipboardFormat, int> reads_;
  int inits_ = 0;
  std::string initError_;
};

}  // namespace dravonik
