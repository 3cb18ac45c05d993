#pragma once

namespace dravonik::platform {

// The order of the four bytes of a 32-bit pixel in memory.
enum class PixelOrder {
  RGBA,  // R, G, B, A
  BGRA,  // B, G, R, A: what the native capture back ends deliver
};

}  // namespace dravonik::platform
