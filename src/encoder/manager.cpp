/*
 * Chooses an encoder at Init and then stands between the callers and that encoder, adding the key
 * frame decision to each frame. Init must succeed before Encode or SetBitrate can work. One mutex
 * guards the encoder, the settings, the frame count and the pending key frame request, so calls
 * from different threads take turns.
 */
#include "encoder/manager.h"

#include "base/log.h"
#include "encoder/openh264_encoder.h"
#include "encoder/software_encoder.h"

namespace dravonik::encoder {

Manager::Manager()
    : Manager(Factories{[] { return std::make_unique<OpenH264Encoder>(); },
                        [] { return std::make_unique<SoftwareEncoder>(75); }}) {}

Manager::Manager(Factories factories) : factories_(std::move(factories)) {}

Manager::~Manager() = default;

Result<> Manager::Init(const Config& config) {
  std::lock_guard lock(mu_);
  config_ = config;
  auto openH264 = factories_.openH264();
  auto started = openH264->Init(config);
  if (started) {
    encoder_ = std::move(openH264);
    return {};
  }
  log::Printf("⚠️ OpenH264 init fejlede ({}) - fallback til {}", started.error(), "software-jpeg");
  auto standBy = factories_.standBy();
  if (auto ready = standBy->Init(config); !ready) return Wrap(ready.error(), "failed to init encoder");
  encoder_ = std::move(standBy);
  return {};
}

Result<std::vector<std::uint8_t>> Manager::Encode(const screen::RGBAImage& frame) {
  std::lock_guard lock(mu_);
  // Returning before the count goes up means that calls without an encoder don't shift the key
  // frame schedule.
  if (!encoder_) return Fail("encoder not initialized");
  ++frameCount_;
  bool keyFrame = false;
  // A request takes the place of a periodic key frame due on the same frame and doesn't restart
  // the interval: with interval 90, a request served at frame 91 still leaves the next periodic
  // one at 180.
  if (forceNext_) {
    keyFrame = true;
    forceNext_ = false;
  } else if (config_.KeyframeInterval > 0 && frameCount_ % config_.KeyframeInterval == 0) {
    keyFrame = true;
  }
  return encoder_->Encode(frame, keyFrame);
}

Result<> Manager::SetBitrate(int kbps) {
  std::lock_guard lock(mu_);
  if (!encoder_) return Fail("encoder not initialized");
  config_.Bitrate = kbps;
  return encoder_->SetBitrate(kbps);
}

void Manager::ForceKeyframe() {
  std::lock_guard lock(mu_);
  // A flag, not a counter: several requests before the next frame give one key frame.
  forceNext_ = true;
}

std::string Manager::GetEncoderName() const {
  std::lock_guard lock(mu_);
  return encoder_ ? encoder_->Name() : "none";
}

}  // namespace dravonik::encoder
