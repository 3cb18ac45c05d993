/*
 * Allocates, copies and reorders frames of 4-byte pixels. The constructors size the buffer from
 * the clamped dimensions, and copying and reordering then work on that buffer through Data() and
 * Size(). The two free functions do the per-pixel work, 16 bytes at a time with a scalar loop for
 * what is left.
 */
#include "screen/image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace dravonik::screen {
namespace {

int nonNegative(int value) { return std::max(value, 0); }

using Pixels4 = std::uint32_t __attribute__((vector_size(16)));

}  // namespace

// The dimensions are declared before pixels_ and so are set before Size() reads them; a negative
// side counts as 0, so -5 x 10 allocates 0 bytes.
RGBAImage::RGBAImage(int width, int height, PixelOrder order)
    : width_(nonNegative(width)),
      height_(nonNegative(height)),
      order_(order),
      pixels_(std::make_unique<std::uint8_t[]>(Size())) {}

RGBAImage::RGBAImage(int width, int height, Uninitialized, PixelOrder order)
    : width_(nonNegative(width)),
      height_(nonNegative(height)),
      order_(order),
      pixels_(std::make_unique_for_overwrite<std::uint8_t[]>(Size())) {}

RGBAImage RGBAImage::Clone() const {
  RGBAImage copy(width_, height_, Uninitialized{}, order_);
  // A default-constructed image has a null buffer, which memcpy must not be given even for a
  // length of 0.
  if (Size() > 0) std::memcpy(copy.Data(), Data(), Size());
  return copy;
}

RGBAImage RGBAImage::ToRGBA() const {
  RGBAImage copy = Clone();
  copy.Reorder(PixelOrder::RGBA);
  return copy;
}

void RGBAImage::Reorder(PixelOrder order) {
  if (order == order_) return;
  // The swap is its own inverse, so one call serves both directions; alpha stays as it was.
  SwapRedBlue(Data(), Size(), false);
  order_ = order;
}

void SwapRedBlue(std::uint8_t* pixels, std::size_t bytes, bool opaque) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t alpha = opaque ? 0xff000000u : 0u;
    for (; i + sizeof(Pixels4) <= bytes; i += sizeof(Pixels4)) {
      Pixels4 block;
      std::memcpy(&block, pixels + i, sizeof block);
      // Bytes 1, 2, 3, 4 load as 0x04030201; the mask keeps 4 and 2 while 3 and 1 trade places,
      // giving 0x04010203, stored as 3, 2, 1, 4.
      block = (block & 0xff00ff00u) | ((block >> 16) & 0xffu) | ((block & 0xffu) << 16) | alpha;
      std::memcpy(pixels + i, &block, sizeof block);
    }
  }
  // Handles up to three leftover pixels, or the whole buffer on a big-endian machine; a trailing
  // partial pixel is left alone.
  for (; i + 4 <= bytes; i += 4) {
    std::swap(pixels[i], pixels[i + 2]);
    if (opaque) pixels[i + 3] = 0xff;
  }
}

void SetOpaque(std::uint8_t* pixels, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + sizeof(Pixels4) <= bytes; i += sizeof(Pixels4)) {
    Pixels4 block;
    std::memcpy(&block, pixels + i, sizeof block);
    block |= std::endian::native == std::endian::little ? 0xff000000u : 0x000000ffu;
    std::memcpy(pixels + i, &block, sizeof block);
  }
  for (; i + 4 <= bytes; i += 4) pixels[i + 3] = 0xff;
}

}  // namespace dravonik::screen
