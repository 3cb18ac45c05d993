#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/rtc.h"

namespace dravonik {

// A data channel that keeps every message it accepts. Its state and buffered amount are set by the test; sends can be
// made to fail from a given one on.
class FakeDataChannel : public rtc::DataChannel {
 public:
  explicit FakeDataChannel(std::string label = "data", rtc::DataChannelState state = rtc::DataChannelState::Open)
      : label_(std::move(label)), state_(state) {}

  std::string Label() const override { return label_; }
  rtc::DataChannelState State() const override { return state_; }

  Result<> Send(std::span<const std::uint8_t> data) override { return accept(data, false); }
  Result<> SendText(std::string_view text) override {
    return accept(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }

  std::uint64_t BufferedAmount() const override { return buffered_; }
  void SetBufferedAmountLowThreshold(std::uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void Close() override { state_ = rtc::DataChannelState::Closed; }

  std::uint64_t MessagesSent() const override {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  std::uint64_t BytesSent() const override {
    std::lock_guard lock(mutex_);
    std::uint64_t bytes = 0;
    for (const auto& message : messages_) bytes += message.data.size();
    return bytes;
  }

  // An open channel runs an open callback at once, as channels that arrive already open do.
  void OnOpen(std::function<void()> callback) override {
    if (state_ == rtc::DataChannelState::Open) {
      callback();
      return;
    }
    std::lock_guard lock(mutex_);
    onOpen_ = std::move(callback);
  }
  void OnClose(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    onClose_ = std::move(callback);
  }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> callback) override {
    std::lock_guard lock(mutex_);
    onMessage_ = std::move(callback);
  }

  // Test controls.
  struct Message {
    std::vector<std::uint8_t> data;
    bool isText = false;
    const std::uint8_t* source = nullptr;  // where the sender's bytes were
  };
  void SetState(rtc::DataChannelState state) { state_ = state; }
  void SetBufferedAmount(std::uint64_t bytes) { buffered_ = bytes; }
  // The send with this 0-based number (counting every attempt) and all after it fail.
  void FailFromSend(std::size_t number) { failFrom_ = number; }
  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t SendAttempts() const { return attempts_; }
  // A text message from the peer, handed to the message callback.
  void Deliver(std::string_view text) {
    std::function<void(std::span<const std::uint8_t>, bool)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onMessage_;
    }
    if (callback) callback(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }
  // The channel closes (from the peer's side or ours).
  void CloseFromPeer() {
    state_ = rtc::DataChannelState::Closed;
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = std::exchange(onClose_, nullptr);
    }
    if (callback) callback();
  }

 private:
  Result<> accept(std::span<const std::uint8_t> data, bool isText) {
    const std::size_t attempt = attempts_++;
    if (attempt >= failFrom_) return Fail("send failed: queue full");
    if (state_ != rtc::DataChannelState::Open) return Fail("data channel is not open");
    std::lock_guard lock(mutex_);
    messages_.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), isText, data.data()});
    return {};
  }

  const std::string label_;
  std::atomic<rtc::DataChannelState> state_;
  std::atomic<std::uint64_t> buffered_{0};
  std::atomic<std::size_t> failFrom_{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> attempts_{0};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::function<void(std::span<const std::uint8_t>, bool)> onMessage_;
};

}  // namespace dravonik
