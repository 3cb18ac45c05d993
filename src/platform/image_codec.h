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

// Pictures with more pixels than this are refused before their pixels are decoded.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

// Decodes a PNG.
Result<RGBAPicture> DecodePNG(std::span<const std::uint8_t> bytes);
// Decodes any image format the platform's codec knows (PNG, JPEG, BMP, ...).
Result<RGBAPicture> DecodeImage(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> EncodePNG(const RGBAPicture& picture);

}  // namespace dravonik::platform
