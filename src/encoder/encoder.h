#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "screen/image.h"

// Video encoders: RGBA screen frames in, H.264 for the video track out. `Manager` (manager.h) owns the chosen
// implementation: `OpenH264Encoder` (openh264_encoder.h, the library loaded at run time and found or fetched by
// openh264_provisioning.h) or the JPEG stand-by `SoftwareEncoder` (software_encoder.h).
namespace dravonik::encoder {

struct Config {
  int Width = 0;             // frame width in pixels
  int Height = 0;            // frame height
  int Bitrate = 0;           // target bit rate in kbit/s
  int Framerate = 0;         // frames per second
  int KeyframeInterval = 0;  // frames between key frames; 0 or less: only on request
};

// One encoder implementation. Encode returns the encoded frame: for H.264 an Annex B byte stream (4-byte start
// codes), empty when the encoder skipped the frame.
class Encoder {
 public:
  virtual ~Encoder() = default;

  virtual Result<> Close() = 0;
  virtual Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage& frame, bool keyFrame) = 0;
  virtual Result<> Init(const Config& config) = 0;
  virtual std::string Name() const = 0;
  virtual Result<> SetBitrate(int kbps) = 0;
};

}  // namespace dravonik::encoder
