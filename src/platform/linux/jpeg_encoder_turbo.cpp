#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "platform/jpeg_encoder.h"

namespace dravonik::platform {
namespace {

// One compressor per thread: making one costs more than encoding a small tile.
struct Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

std::string lastError(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr ? text : "unknown TurboJPEG error";
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeJPEG(const std::uint8_t* pixels, int width, int height, int stride, int quality,
                                             PixelOrder order) {
  thread_local Compressor compressor;
  if (compressor.handle == nullptr) return Failf("turbojpeg: {}", lastError(nullptr));
  if (pixels == nullptr || width < 1 || height < 1 || stride < width * 4) {
    return Failf("turbojpeg: invalid image {}x{} with stride {}", width, height, stride);
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int format = order == PixelOrder::BGRA ? TJPF_BGRA : TJPF_RGBA;
  const int status = tjCompress2(compressor.handle, pixels, width, stride, height, format, &jpeg, &size, TJSAMP_420,
                                 std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, tjFree);
  if (status != 0) return Failf("turbojpeg: {}", lastError(compressor.handle));
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

}  // namespace dravonik::platform
