#include "screen/jpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/support/jpeg_decode.h"
#include "tests/support/wine.h"

namespace dravonik::screen {
namespace {

// Four flat colour blocks over a soft gradient: colours must come back in the right channels and places.
RGBAImage blocks(int width, int height) {
  RGBAImage image(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = image.PixelAt(x, y);
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      p[0] = !right && !bottom ? 220 : 30;            // top left: red
      p[1] = right && !bottom ? 200 : 40;             // top right: green
      p[2] = !right && bottom ? 210 : 50;             // bottom left: blue
      if (right && bottom) p[0] = p[1] = p[2] = 128;  // bottom right: grey
      p[3] = static_cast<std::uint8_t>(x);            // alpha is not encoded
    }
  }
  return image;
}

double meanError(const RGBAImage& original, const DecodedJPEG& decoded, int offsetX = 0, int offsetY = 0) {
  double total = 0;
  for (int y = 0; y < decoded.height; y++) {
    for (int x = 0; x < decoded.width; x++) {
      for (int c = 0; c < 3; c++)
        total += std::abs(decoded.At(x, y)[c] - original.PixelAt(x + offsetX, y + offsetY)[c]);
    }
  }
  return total / (static_cast<double>(decoded.width) * decoded.height * 3);
}

TEST(JPEG, BaselineAndCloseToTheInput) {
  const RGBAImage image = blocks(160, 96);
  const auto jpeg = EncodeJPEG(image, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_TRUE(IsBaselineJPEG(*jpeg));
  const auto decoded = DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 160);
  ASSERT_EQ(decoded->height, 96);
  EXPECT_LT(meanError(image, *decoded), 4.0);
  // Block centres keep their colours channel by channel.
  for (auto [x, y] : {std::pair{40, 24}, {120, 24}, {40, 72}, {120, 72}}) {
    for (int c = 0; c < 3; c++) {
      EXPECT_NEAR(decoded->At(x, y)[c], image.PixelAt(x, y)[c], 6) << x << "," << y << " channel " << c;
    }
  }
}

TEST(JPEG, QualityChangesSizeAndOutOfRangeQualityIsClamped) {
  RGBAImage noise(128, 128);
  unsigned seed = 1;
  for (auto& byte : noise.Pixels()) byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const auto low = EncodeJPEG(noise, 10);
  const auto high = EncodeJPEG(noise, 95);
  ASSERT_TRUE(low && high);
  // Wine 8's encoder takes the quality option and ignores it (every quality gives the same bytes).
  if (!RunningUnderWine()) {
    EXPECT_LT(low->size() * 2, high->size());
  }
  const auto zero = EncodeJPEG(noise, 0);
  const auto above = EncodeJPEG(noise, 101);
  ASSERT_TRUE(zero && above);
  EXPECT_EQ(*zero, *EncodeJPEG(noise, 1));
  EXPECT_EQ(*above, *EncodeJPEG(noise, 100));
}

TEST(JPEG, RegionIsEncodedFromItsOwnPixels) {
  const RGBAImage image = blocks(160, 96);
  const Rectangle area{{72, 40}, {152, 90}};  // straddles all four blocks, odd size
  const auto jpeg = EncodeJPEG(image, area, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  const auto decoded = DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 80);
  ASSERT_EQ(decoded->height, 50);
  EXPECT_LT(meanError(image, *decoded, 72, 40), 5.0);

  EXPECT_FALSE(EncodeJPEG(image, Rectangle{{100, 50}, {161, 60}}, 90));
  EXPECT_FALSE(EncodeJPEG(image, Rectangle{{10, 10}, {10, 20}}, 90));
  EXPECT_FALSE(EncodeJPEG(RGBAImage(), 90));
}

// A frame in the capture back ends' B, G, R, A order encodes to the very JPEG of the same colours in R, G, B, A order,
// whole, scaled and as a region.
TEST(JPEG, EitherPixelOrderGivesTheSamePicture) {
  const RGBAImage rgba = blocks(160, 96);
  RGBAImage bgra = rgba.Clone();
  bgra.Reorder(PixelOrder::BGRA);
  ASSERT_EQ(bgra.PixelAt(10, 10)[2], rgba.PixelAt(10, 10)[0]);
  EXPECT_EQ(bgra.ColourAt(10, 10), rgba.ColourAt(10, 10));
  EXPECT_EQ(bgra.ToRGBA().ColourAt(10, 10), rgba.ColourAt(10, 10));
  EXPECT_EQ(bgra.ToRGBA().Order(), PixelOrder::RGBA);
  const auto fromRGBA = EncodeJPEG(rgba, 80);
  const auto fromBGRA = EncodeJPEG(bgra, 80);
  ASSERT_TRUE(fromRGBA && fromBGRA);
  EXPECT_EQ(*fromBGRA, *fromRGBA);
  const Rectangle area{{72, 40}, {152, 90}};
  EXPECT_EQ(*EncodeJPEG(bgra, area, 80), *EncodeJPEG(rgba, area, 80));
}

}  // namespace
}  // namespace dravonik::screen
