#include "clipboard/png.h"

#include "platform/image_codec.h"

namespace dravonik::clipboard {

Result<std::vector<std::uint8_t>> convertImageToPNG(std::span<const std::uint8_t> bytes) {
  // The size comes first: a file of a few kilobytes can state a picture of gigabytes.
  if (auto size = platform::ReadImageSize(bytes); size && platform::UnacceptableSize(size->width, size->height)) {
    return Failf("image of {}x{} pixels refused: at most {} pixels are decoded", size->width, size->height,
                 platform::kMaxImagePixels);
  }
  auto picture = platform::DecodeImage(bytes);
  if (!picture) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  return platform::EncodePNG(*picture);
}

}  // namespace dravonik::clipboard
