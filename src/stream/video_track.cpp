/*
 * Lets samples through to the WebRTC track only between Start and Stop, with one mutex guarding
 * the flag.
 */
#include "stream/video_track.h"

#include "base/log.h"

namespace dravonik::stream {

Track::Track(std::shared_ptr<rtc::VideoTrack> track) : track_(std::move(track)) {}

Result<> Track::WriteFrame(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration) {
  // Held during the write too, so Stop returns only after a write in progress has finished.
  std::lock_guard lock(mu_);
  if (!running_) return Fail("track not running");
  return track_->WriteSample(data, duration);
}

void Track::Start() {
  std::lock_guard lock(mu_);
  running_ = true;
  log::Print("🎬 Video track started");
}

void Track::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  log::Print("🎬 Video track stopped");
}

bool Track::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace dravonik::stream
