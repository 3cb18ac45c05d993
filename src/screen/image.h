#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// The RGBA frame every screen consumer reads: width x height pixels, 4 bytes per pixel in the order R, G, B, A, rows
// top to bottom with a stride of width x 4, origin (0,0).
namespace dravonik::screen {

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
  RGBAImage(int width, int height);
  RGBAImage(int width, int height, Uninitialized);

  RGBAImage(RGBAImage&&) noexcept = default;
  RGBAImage& operator=(RGBAImage&&) noexcept = default;
  // Copies are spelled out (Clone) so that an 8 MB copy never happens by accident.
  RGBAImage(const RGBAImage&) = delete;
  RGBAImage& operator=(const RGBAImage&) = delete;
  RGBAImage Clone() const;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return width_ * 4; }
  Rectangle Rect() const { return {{0, 0}, {width_, height_}}; }
  std::size_t Size() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4; }

  std::uint8_t* Data() { return pixels_.get(); }
  const std::uint8_t* Data() const { return pixels_.get(); }
  std::span<std::uint8_t> Pixels() { return {pixels_.get(), Size()}; }
  std::span<const std::uint8_t> Pixels() const { return {pixels_.get(), Size()}; }

  // The 4 bytes of pixel (x, y).
  std::uint8_t* PixelAt(int x, int y) { return pixels_.get() + offset(x, y); }
  const std::uint8_t* PixelAt(int x, int y) const { return pixels_.get() + offset(x, y); }

 private:
  std::size_t offset(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride()) + static_cast<std::size_t>(x) * 4;
  }

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

}  // namespace dravonik::screen
