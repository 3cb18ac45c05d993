#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "rtc/rtc.h"

namespace dravonik {

// A WebRTC video track that keeps every sample written to it; the test plays the peer's key-frame requests.
class FakeVideoTrack : public rtc::VideoTrack {
 public:
  struct Sample {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration;
  };

  Result<> WriteSample(std::span<const std::uint8_t> annexB, std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    samples_.push_back({{annexB.begin(), annexB.end()}, duration});
    return {};
  }
  void OnKeyFrameRequest(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    onKeyFrame_ = std::move(callback);
  }

  // A PLI or FIR from the peer.
  void RequestKeyFrame() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onKeyFrame_;
    }
    if (callback) callback();
  }
  std::vector<Sample> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::function<void()> onKeyFrame_;
};

}  // namespace dravonik
