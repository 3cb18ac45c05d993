#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

namespace dravonik {

// A clipboard held in memory. Init can be made to fail; reads are counted per format, writers recorded, and a hook
// runs after each read.
class FakeClipboard : public platform::Clipboard {
 public:
  Result<> Init() override {
    std::lock_guard lock(mutex_);
    ++inits_;
    if (!initError_.empty()) return Fail(initError_);
    return {};
  }
  std::vector<std::uint8_t> Read(platform::ClipboardFormat format) override {
    std::function<void(platform::ClipboardFormat)> hook;
    std::vector<std::uint8_t> content;
    {
      std::lock_guard lock(mutex_);
      ++reads_[format];
      hook = onRead_;
      content = content_[format];
    }
    if (hook) hook(format);
    return content;
  }
  Result<> Write(platform::ClipboardFormat format, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    content_[format].assign(bytes.begin(), bytes.end());
    writers_.push_back(std::this_thread::get_id());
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
  // Called after each read, outside the fake's lock.
  void OnRead(std::function<void(platform::ClipboardFormat)> hook) {
    std::lock_guard lock(mutex_);
    onRead_ = std::move(hook);
  }
  // The threads that wrote, one entry per write (test controls included).
  std::vector<std::thread::id> Writers() {
    std::lock_guard lock(mutex_);
    return writers_;
  }

 private:
  std::mutex mutex_;
  std::map<platform::ClipboardFormat, std::vector<std::uint8_t>> content_;
  std::map<platform::ClipboardFormat, int> reads_;
  int inits_ = 0;
  std::string initError_;
  std::function<void(platform::ClipboardFormat)> onRead_;
  std::vector<std::thread::id> writers_;
};

}  // namespace dravonik
