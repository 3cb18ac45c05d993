#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace dravonik::encoder {

// The encoder front: one per process. It owns the chosen encoder, counts the frames and decides which frame must be
// a key frame (every KeyframeInterval-th frame of the process, and the next one after ForceKeyframe). Encode runs on
// the streaming thread; ForceKeyframe and SetBitrate come from the connection's callbacks.
class Manager {
 public:
  // The two implementations, made on Init: OpenH264 first, the JPEG stand-by when it cannot start.
  struct Factories {
    std::function<std::unique_ptr<Encoder>()> openH264;
    std::function<std::unique_ptr<Encoder>()> standBy;
  };

  Manager();  // OpenH264Encoder and SoftwareEncoder (quality 75)
  explicit Manager(Factories factories);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  Result<> Init(const Config& config);
  Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage& frame);
  Result<> SetBitrate(int kbps);
  void ForceKeyframe();
  // The encoder's name, "none" without one.
  std::string GetEncoderName() const;

 private:
  Factories factories_;
  mutable std::mutex mu_;
  std::unique_ptr<Encoder> encoder_;
  Config config_;
  std::int64_t frameCount_ = 0;
  bool forceNext_ = false;
};

}  // namespace dravonik::encoder
