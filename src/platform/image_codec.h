#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace dravonik::platform {

// Pixels as R, G, B, A bytes, rows top to bottom without padding.
struct RGBAPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The most pixels a picture may have: a screenshot of a large desktop of four 4K screens (4 x 3840 x 2160 =
// 33,177,600 pixels) fits, at 128 MiB as RGBA. Pictures that state more are refused before their pixels are decoded.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;

// True for a picture without pixels or with more than kMaxImagePixels.
constexpr bool UnacceptableSize(std::uint64_t width, std::uint64_t height) {
  return width == 0 || height == 0 || width > kMaxImagePixels || height > kMaxImagePixels ||
         width * height > kMaxImagePixels;
}

// The size an image's header states.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the size from the image's header without decoding its pixels (the formats DecodeImage knows).
Result<ImageSize> ReadImageSize(std::span<const std::uint8_t> bytes);

// Decodes a PNG.
Result<RGBAPicture> DecodePNG(std::span<const std::uint8_t> bytes);
// Decodes any image format the platform's codec knows (PNG, JPEG, BMP, ...).
Result<RGBAPicture> DecodeImage(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> EncodePNG(const RGBAPicture& picture);

}  // namespace dravonik::platform
