#include "clipboard/png.h"

#include "platform/image_codec.h"

namespace dravonik::clipboard {

Result<std::vector<std::uint8_t>> convertImageToPNG(std::span<const std::uint8_t> bytes) {
  auto picture = platform::DecodeImage(bytes);
  if (!picture) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  return platform::EncodePNG(*picture);
}

}  // namespace dravonik::clipboard
