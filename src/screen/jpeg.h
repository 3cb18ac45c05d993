#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "screen/image.h"

namespace dravonik::screen {

// Baseline JPEG of a whole image, quality 1-100 (values outside are taken as the nearest end). The alpha byte is not
// encoded.
Result<std::vector<std::uint8_t>> EncodeJPEG(const RGBAImage& image, int quality);

// Baseline JPEG of one rectangle of an image, encoded in place (no copy of the pixels). The rectangle must lie inside
// the image.
Result<std::vector<std::uint8_t>> EncodeJPEG(const RGBAImage& image, const Rectangle& area, int quality);

}  // namespace dravonik::screen
