/*
 * Passes an image, or a rectangle of it, to the platform encoder together with its stride and
 * pixel order, so no pixels are copied or converted beforehand.
 */
#include "screen/jpeg.h"

#include "platform/jpeg_encoder.h"

namespace dravonik::screen {

Result<std::vector<std::uint8_t>> EncodeJPEG(const RGBAImage& image, int quality) {
  return platform::EncodeJPEG(image.Data(), image.Width(), image.Height(), image.Stride(), quality, image.Order());
}

Result<std::vector<std::uint8_t>> EncodeJPEG(const RGBAImage& image, const Rectangle& area, int quality) {
  const Rectangle whole = image.Rect();
  // Max is exclusive, so on a 160-pixel-wide image Max.X may be 160 but not 161.
  if (area.Min.X < 0 || area.Min.Y < 0 || area.Max.X > whole.Max.X || area.Max.Y > whole.Max.Y || area.Dx() < 1 ||
      area.Dy() < 1) {
    return Failf("region ({},{})-({},{}) is outside the {}x{} image", area.Min.X, area.Min.Y, area.Max.X, area.Max.Y,
                 whole.Dx(), whole.Dy());
  }
  // The stride stays that of the whole image, so each step down lands on the same column of the
  // next row.
  return platform::EncodeJPEG(image.PixelAt(area.Min.X, area.Min.Y), area.Dx(), area.Dy(), image.Stride(), quality,
                              image.Order());
}

}  // namespace dravonik::screen
