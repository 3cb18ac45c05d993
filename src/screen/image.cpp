#include "screen/image.h"

#include <algorithm>
#include <cstring>

namespace dravonik::screen {
namespace {

int nonNegative(int value) { return std::max(value, 0); }

}  // namespace

RGBAImage::RGBAImage(int width, int height)
    : width_(nonNegative(width)), height_(nonNegative(height)), pixels_(std::make_unique<std::uint8_t[]>(Size())) {}

RGBAImage::RGBAImage(int width, int height, Uninitialized)
    : width_(nonNegative(width)),
      height_(nonNegative(height)),
      pixels_(std::make_unique_for_overwrite<std::uint8_t[]>(Size())) {}

RGBAImage RGBAImage::Clone() const {
  RGBAImage copy(width_, height_, Uninitialized{});
  if (Size() > 0) std::memcpy(copy.Data(), Data(), Size());
  return copy;
}

}  // namespace dravonik::screen
