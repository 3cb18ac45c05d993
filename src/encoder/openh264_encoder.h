#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "encoder/encoder.h"

namespace dravonik::encoder {

// H.264 through the OpenH264 library, loaded at run time (once per process) from the path the provisioning finds.
class OpenH264Encoder : public Encoder {
 public:
  // Where the library comes from; EnsureOpenH264DLL by default.
  using LibraryLocator = std::function<Result<std::filesystem::path>()>;

  OpenH264Encoder();
  explicit OpenH264Encoder(LibraryLocator locate);
  ~OpenH264Encoder() override;

  Result<> Close() override;
  Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage& frame, bool keyFrame) override;
  Result<> Init(const Config& config) override;
  std::string Name() const override { return "openh264"; }
  Result<> SetBitrate(int kbps) override;

 private:
  struct Instance;  // the library's encoder object and its entry points

  Result<std::vector<std::uint8_t>> encode(const screen::RGBAImage& frame, bool keyFrame);
  void release();

  LibraryLocator locate_;
  Config config_;
  std::mutex mu_;
  std::unique_ptr<Instance> encoder_;
  std::int64_t frameNum_ = 0;
  bool initialized_ = false;
};

}  // namespace dravonik::encoder
