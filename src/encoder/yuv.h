#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "screen/image.h"

namespace dravonik::encoder {

// A planar 4:2:0 picture (I420) in one allocation: the Y plane width x height with stride width, then the Cb and Cr
// planes ceil(width / 2) x ceil(height / 2) with stride ceil(width / 2).
class I420Image {
 public:
  I420Image() = default;
  // The planes are not cleared: the producer writes every sample.
  I420Image(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int ChromaWidth() const { return (width_ + 1) / 2; }
  int ChromaHeight() const { return (height_ + 1) / 2; }
  int YStride() const { return width_; }
  int CStride() const { return ChromaWidth(); }

  std::uint8_t* Y() { return samples_.get(); }
  std::uint8_t* Cb() { return Y() + lumaSize(); }
  std::uint8_t* Cr() { return Cb() + chromaSize(); }
  const std::uint8_t* Y() const { return samples_.get(); }
  const std::uint8_t* Cb() const { return Y() + lumaSize(); }
  const std::uint8_t* Cr() const { return Cb() + chromaSize(); }

 private:
  std::size_t lumaSize() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_); }
  std::size_t chromaSize() const {
    return static_cast<std::size_t>(ChromaWidth()) * static_cast<std::size_t>(ChromaHeight());
  }

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<std::uint8_t[]> samples_;
};

// RGBA (R, G, B, A bytes per pixel; rows of `rgbaStride` bytes) to BT.601 limited-range Y'CbCr 4:2:0, in integer
// arithmetic:
//   Y  = ((66 R + 129 G + 25 B + 128) >> 8) + 16                for every pixel,
//   Cb = ((-38 R - 74 G + 112 B + 128) >> 8) + 128
//   Cr = ((112 R - 94 G - 18 B + 128) >> 8) + 128               from the top-left pixel of each 2 x 2 block alone.
// Alpha is ignored. The chroma planes are ceil(width / 2) x ceil(height / 2).
void rgbaToYCbCr(const std::uint8_t* rgba, int rgbaStride, int width, int height, std::uint8_t* y, int yStride,
                 std::uint8_t* cb, std::uint8_t* cr, int cStride);

// The whole frame, in either pixel order, into a new picture of its size.
I420Image rgbaToYCbCr(const screen::RGBAImage& frame);

// The forms of the conversion this processor can run, by name; rgbaToYCbCr uses the fastest. Each gives the same
// samples (the tests hold every one to the formulas).
using YCbCrConversion = void (*)(const std::uint8_t* rgba, int rgbaStride, int width, int height, std::uint8_t* y,
                                 int yStride, std::uint8_t* cb, std::uint8_t* cr, int cStride);
std::vector<std::pair<std::string, YCbCrConversion>> rgbaToYCbCrForms();

}  // namespace dravonik::encoder
