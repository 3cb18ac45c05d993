#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "platform/pixel_order.h"

namespace dravonik::platform {

// Encodes pixels as a baseline JPEG (4:2:0). `pixels` holds `height` rows of `stride` bytes, each pixel 4 bytes in
// `order`; the alpha byte is ignored. `quality` is on the usual 1-100 scale; values outside it are taken as the nearest
// end.
Result<std::vector<std::uint8_t>> EncodeJPEG(const std::uint8_t* pixels, int width, int height, int stride, int quality,
                                             PixelOrder order = PixelOrder::RGBA);

}  // namespace dravonik::platform
