/*
 * Passes frames straight to the encoder, while key-frame requests wait in an atomic flag and
 * bit-rate changes wait in a queue.
 */
#include "stream/video_encoding.h"

#include <future>

#include "base/log.h"

namespace dravonik::stream {

VideoEncoding::VideoEncoding(std::unique_ptr<encoder::Manager> encoder) : encoder_(std::move(encoder)) {}

VideoEncoding::~VideoEncoding() = default;

void VideoEncoding::Init(const encoder::Config& config) {
  if (auto ready = encoder_->Init(config); !ready) {
    log::Printf("⚠️ Video encoder init failed: {} (H.264 disabled)", ready.error());
  }
  // Copied under the lock so that Name never has to ask the encoder.
  std::string name = encoder_->GetEncoderName();
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::string VideoEncoding::Name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

Result<std::vector<std::uint8_t>> VideoEncoding::Encode(const screen::RGBAImage& frame) {
  // Reads and clears the flag in one step: several requests before a frame merge into one, and a
  // request made during the encode stays for the next.
  if (keyFrameWanted_.exchange(false)) encoder_->ForceKeyframe();
  return encoder_->Encode(frame);
}

void VideoEncoding::RequestKeyFrame() { keyFrameWanted_ = true; }

void VideoEncoding::SetBitrate(int kbps) {
  worker_.Post([this, kbps] {
    if (auto set = encoder_->SetBitrate(kbps); !set) {
      log::Printf("⚠️ Failed to set bitrate: {}", set.error());
    } else {
      log::Printf("🎬 Video bitrate set to {} kbps", kbps);
    }
  });
}

void VideoEncoding::Drain() {
  std::promise<void> done;
  // The queue runs in order, so this marker comes after the changes already posted.
  worker_.Post([&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace dravonik::stream
