#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace dravonik {

// A peer connection without a network: it answers any offer with a fixed SDP, records what it was given, and lets the
// test play the peer (channels opening, state changes, local candidates). Callbacks run on the test's thread; Close
// reports "closed" at once, as the stack does after a close.
class FakePeerConnection : public rtc::PeerConnection {
 public:
  static constexpr const char* kAnswerSDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";

  Result<> AddTrack(std::shared_ptr<rtc::VideoTrack>) override { return {}; }
  Result<> SetRemoteDescription(rtc::SessionDescription offer) override {
    std::lock_guard lock(mutex_);
    remoteSDP_ = offer.sdp;
    return {};
  }
  Result<rtc::SessionDescription> CreateAnswer() override { return rtc::SessionDescription{"answer", kAnswerSDP}; }
  // Gathering starts here, as with the real stack: the candidates set by GatherOnAnswer come at once.
  Result<> SetLocalDescription(rtc::SessionDescription) override {
    for (const std::string& candidate : gatherOnAnswer) GatherCandidate(candidate);
    if (connectOnAnswer) SetState(rtc::PeerConnectionState::Connected);
    return {};
  }
  std::optional<rtc::SessionDescription> LocalDescription() const override {
    return rtc::SessionDescription{"answer", kAnswerSDP};
  }
  Result<> AddIceCandidate(rtc::IceCandidate candidate) override {
    std::lock_guard lock(mutex_);
    remoteCandidates_.push_back(candidate.candidate);
    return {};
  }

  void OnIceCandidate(std::function<void(const rtc::IceCandidate&)> callback) override {
    std::lock_guard lock(mutex_);
    onCandidate_ = std::move(callback);
  }
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> callback) override {
    std::lock_guard lock(mutex_);
    onState_ = std::move(callback);
  }
  void OnIceConnectionStateChange(std::function<void(rtc::IceConnectionState)>) override {}
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> callback) override {
    std::lock_guard lock(mutex_);
    onChannel_ = std::move(callback);
  }

  Result<rtc::StatsReport> GetStats() override { return rtc::StatsReport{}; }

  void Close() override {
    if (state_.exchange(rtc::PeerConnectionState::Closed) == rtc::PeerConnectionState::Closed) return;
    closes_++;
    report(rtc::PeerConnectionState::Closed);
  }
  rtc::PeerConnectionState ConnectionState() const override { return state_; }
  rtc::IceConnectionState IceState() const override { return rtc::IceConnectionState::New; }

  std::vector<std::string> gatherOnAnswer;
  // The peer is connected as soon as the answer is set, before any limit on the set-up can run out.
  bool connectOnAnswer = false;

  // The test plays the peer.
  void SetState(rtc::PeerConnectionState state) {
    state_ = state;
    report(state);
  }
  void OpenChannel(std::shared_ptr<rtc::DataChannel> channel) {
    std::function<void(std::shared_ptr<rtc::DataChannel>)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onChannel_;
    }
    if (callback) callback(std::move(channel));
  }
  void GatherCandidate(const std::string& candidate) {
    std::function<void(const rtc::IceCandidate&)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onCandidate_;
    }
    if (callback) callback(rtc::IceCandidate{candidate, std::nullopt, std::nullopt});
  }
  std::string RemoteSDP() const {
    std::lock_guard lock(mutex_);
    return remoteSDP_;
  }
  std::vector<std::string> RemoteCandidates() const {
    std::lock_guard lock(mutex_);
    return remoteCandidates_;
  }
  int Closes() const { return closes_; }

 private:
  void report(rtc::PeerConnectionState state) {
    std::function<void(rtc::PeerConnectionState)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onState_;
    }
    if (callback) callback(state);
  }

  mutable std::mutex mutex_;
  std::atomic<rtc::PeerConnectionState> state_{rtc::PeerConnectionState::New};
  std::atomic<int> closes_{0};
  std::string remoteSDP_;
  std::vector<std::string> remoteCandidates_;
  std::function<void(const rtc::IceCandidate&)> onCandidate_;
  std::function<void(rtc::PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onChannel_;
};

}  // namespace dravonik
