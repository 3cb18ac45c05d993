#pragma once

#include "screen/image.h"

namespace dravonik::screen {

// Resizes with bilinear interpolation: a tent filter whose support widens with the reduction, so that shrinking by up
// to 4 (the capturer's smallest scale) still weighs every source pixel. All four channels are filtered alike. Sizes
// below 1 give an empty image. The result keeps the source's pixel order.
RGBAImage ResizeBilinear(const RGBAImage& source, int width, int height);

}  // namespace dravonik::screen
