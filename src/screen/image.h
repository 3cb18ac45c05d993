#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/pixel_order.h"

// The frame every screen consumer reads: width x height pixels, 4 bytes per pixel, rows top to bottom with a stride of
// width x 4, origin (0,0). The bytes of a pixel are R, G, B, A, or B, G, R, A where a capture back end delivers them so
// (the image says which): a frame is turned into R, G, B, A order only where a reader needs that order, so that the
// common path (change detection, JPEG) never pays for a conversion.
namespace dravonik::screen {

using platform::PixelOrder;

struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Min inclusive, Max exclusive.
struct Rectangle {
  Point Min;
  Point Max;
  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

class RGBAImage {
 public:
  // Producers that overwrite every pixel ask for storage without clearing it first.
  struct Uninitialized {};

  RGBAImage() = default;
  // All pixels 0 (transparent black).
  RGBAImage(int width, int height, PixelOrder order = PixelOrder::RGBA);
  RGBAImage(int width, int height, Uninitialized, PixelOrder order = PixelOrder::RGBA);

  RGBAImage(RGBAImage&&) noexcept = default;
  RGBAImage& operator=(RGBAImage&&) noexcept = default;
  // Copies are spelled out (Clone) so that an 8 MB copy never happens by accident.
  RGBAImage(const RGBAImage&) = delete;
  RGBAImage& operator=(const RGBAImage&) = delete;
  RGBAImage Clone() const;
  // A copy in R, G, B, A order (a plain copy when the image is in that order already).
  RGBAImage ToRGBA() const;
  // Reorders the pixels in place.
  void Reorder(PixelOrder order);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return width_ * 4; }
  PixelOrder Order() const { return order_; }
  Rectangle Rect() const { return {{0, 0}, {width_, height_}}; }
  std::size_t Size() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4; }

  std::uint8_t* Data() { return pixels_.get(); }
  const std::uint8_t* Data() const { return pixels_.get(); }
  std::span<std::uint8_t> Pixels() { return {pixels_.get(), Size()}; }
  std::span<const std::uint8_t> Pixels() const { return {pixels_.get(), Size()}; }

  // The colour of pixel (x, y) as R, G, B, A, whatever the order in memory.
  std::array<std::uint8_t, 4> ColourAt(int x, int y) const {
    const std::uint8_t* p = PixelAt(x, y);
    if (order_ == PixelOrder::BGRA) return {p[2], p[1], p[0], p[3]};
    return {p[0], p[1], p[2], p[3]};
  }

  // The 4 bytes of pixel (x, y), in the image's order.
  std::uint8_t* PixelAt(int x, int y) { return pixels_.get() + offset(x, y); }
  const std::uint8_t* PixelAt(int x, int y) const { return pixels_.get() + offset(x, y); }

 private:
  std::size_t offset(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride()) + static_cast<std::size_t>(x) * 4;
  }

  int width_ = 0;
  int height_ = 0;
  PixelOrder order_ = PixelOrder::RGBA;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

// Swaps the first and third byte of every 4-byte pixel in one pass (R, G, B, A <-> B, G, R, A); `opaque` also sets
// every alpha byte to 255.
void SwapRedBlue(std::uint8_t* pixels, std::size_t bytes, bool opaque);
// Sets every alpha byte to 255.
void SetOpaque(std::uint8_t* pixels, std::size_t bytes);

}  // namespace dravonik::screen
