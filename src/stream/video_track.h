#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "rtc/rtc.h"

namespace dravonik::stream {

// The H.264 track of one connection. Every connection gets one from the start, so the controller can switch between
// JPEG frames and H.264 at any time without renegotiating; it takes samples only while started (H.264 mode is on).
// Start, Stop and WriteFrame may come from any thread: the control callbacks switch it, the streaming thread writes.
class Track {
 public:
  explicit Track(std::shared_ptr<rtc::VideoTrack> track);
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Hands one access unit (Annex B, 4-byte start codes) to the track; its duration advances the RTP time stamp.
  // "track not running" while stopped.
  Result<> WriteFrame(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration);

  void Start();
  void Stop();
  bool Running() const;

  // The WebRTC track, to add it to its connection.
  const std::shared_ptr<rtc::VideoTrack>& Sink() const { return track_; }

 private:
  const std::shared_ptr<rtc::VideoTrack> track_;
  mutable std::mutex mu_;  // running_, and the order of writes against Start and Stop
  bool running_ = false;
};

}  // namespace dravonik::stream
