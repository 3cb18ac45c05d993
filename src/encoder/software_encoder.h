#pragma once

#include <mutex>

#include "encoder/encoder.h"

namespace dravonik::encoder {

// The JPEG stand-by used when OpenH264 cannot start. Its output is no H.264, so H.264 mode stays off with it; the
// quality follows the bit rate (500 kbit/s and below: 50, 4000 and above: 90).
class SoftwareEncoder : public Encoder {
 public:
  explicit SoftwareEncoder(int quality = 75);

  Result<> Close() override { return {}; }
  Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage& frame, bool keyFrame) override;
  Result<> Init(const Config& config) override;
  std::string Name() const override { return "software-jpeg"; }
  Result<> SetBitrate(int kbps) override;

 private:
  Config config_;
  std::mutex mu_;
  int quality_;
};

}  // namespace dravonik::encoder
