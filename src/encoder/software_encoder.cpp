#include "encoder/software_encoder.h"

#include <algorithm>
#include <cstdint>

#include "screen/jpeg.h"

namespace dravonik::encoder {
namespace {

// 50 + (kbps x 40 - 20000) / 3500, truncated toward zero, within 50 to 90: 500 kbit/s and below give 50, 2000 give
// 67, 4000 and above give 90. Worked in 64 bits: a controller may ask for any rate.
int qualityFor(int kbps) {
  const std::int64_t quality = 50 + (std::int64_t{kbps} * 40 - 20000) / 3500;
  return static_cast<int>(std::clamp<std::int64_t>(quality, 50, 90));
}

}  // namespace

SoftwareEncoder::SoftwareEncoder(int quality) : quality_(quality) {}

Result<> SoftwareEncoder::Init(const Config& config) {
  std::lock_guard lock(mu_);
  config_ = config;
  quality_ = qualityFor(config.Bitrate);
  return {};
}

Result<> SoftwareEncoder::SetBitrate(int kbps) {
  std::lock_guard lock(mu_);
  config_.Bitrate = kbps;
  quality_ = qualityFor(kbps);
  return {};
}

Result<std::vector<std::uint8_t>> SoftwareEncoder::Encode(const screen::RGBAImage& frame, bool /*keyFrame*/) {
  std::lock_guard lock(mu_);
  if (frame.Data() == nullptr || frame.Width() < 1 || frame.Height() < 1) return Fail("nil frame");
  auto jpeg = screen::EncodeJPEG(frame, quality_);
  if (!jpeg) return Wrap(jpeg.error(), "jpeg encode failed");
  return jpeg;
}

}  // namespace dravonik::encoder
