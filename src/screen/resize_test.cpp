/*
 * Checks ResizeBilinear on synthetic images whose results can be worked out by hand: flat colour,
 * a sharp edge, thin stripes and empty input. The images come from one helper and are then painted
 * where a test needs contrast. Expected values follow from the tent filter and its weights, which
 * sum to 256.
 */
#include "screen/resize.h"

#include <gtest/gtest.h>

namespace dravonik::screen {
namespace {

RGBAImage filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  RGBAImage image(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = image.PixelAt(x, y);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = a;
    }
  }
  return image;
}

TEST(ResizeBilinear, FlatColourStaysExact) {
  const RGBAImage source = filled(333, 197, 10, 200, 77, 128);
  // Covers uneven reductions, an unchanged size and an enlargement. Weights that sum to exactly
  // 256 keep a flat value exact: (200 * 256 + 128) >> 8 is 200.
  for (auto [width, height] : {std::pair{166, 98}, {83, 49}, {333, 197}, {500, 300}}) {
    const RGBAImage target = ResizeBilinear(source, width, height);
    ASSERT_EQ(target.Width(), width);
    ASSERT_EQ(target.Height(), height);
    for (int y = 0; y < height; y += 7) {
      for (int x = 0; x < width; x += 5) {
        const std::uint8_t* p = target.PixelAt(x, y);
        ASSERT_EQ(p[0], 10);
        ASSERT_EQ(p[1], 200);
        ASSERT_EQ(p[2], 77);
        ASSERT_EQ(p[3], 128);
      }
    }
  }
}

TEST(ResizeBilinear, HalvingKeepsEdgesInPlace) {
  RGBAImage source = filled(200, 100, 0, 0, 0, 255);
  for (int y = 0; y < 100; y++) {
    for (int x = 100; x < 200; x++) source.PixelAt(x, y)[0] = 255;  // right half red
  }
  const RGBAImage half = ResizeBilinear(source, 100, 50);
  for (int y = 0; y < 50; y++) {
    EXPECT_EQ(half.PixelAt(10, y)[0], 0);
    // Target pixel 48 draws on source columns 95 to 98, all black, and pixel 51 on 101 to 104, all
    // red, so neither may show any blending.
    EXPECT_EQ(half.PixelAt(48, y)[0], 0);
    EXPECT_EQ(half.PixelAt(51, y)[0], 255);
    EXPECT_EQ(half.PixelAt(90, y)[0], 255);
    EXPECT_GT(half.PixelAt(49, y)[0], 0);  // the edge blends
    // Pixel 49 gives red column 100 a weight of 32/256 and comes out at 32; pixel 50 has 224/256
    // on red and comes out at 223.
    EXPECT_LT(half.PixelAt(49, y)[0], half.PixelAt(50, y)[0]);
  }
}

// At a quarter every source pixel counts: one lit column in four gives a quarter of its brightness everywhere, where
// sampling only the two nearest pixels would miss the lit columns altogether.
TEST(ResizeBilinear, QuarterWeighsEverySourcePixel) {
  RGBAImage source = filled(400, 40, 0, 0, 0, 255);
  for (int y = 0; y < 40; y++) {
    for (int x = 0; x < 400; x += 4) source.PixelAt(x, y)[1] = 255;
  }
  const RGBAImage quarter = ResizeBilinear(source, 100, 10);
  // The lit columns lie 1.5 and 2.5 pixels from each target centre and weigh 40 and 24 of 256, so
  // 255 becomes 64. The outermost targets are left out because the image border cuts the tent
  // there.
  for (int x = 2; x < 98; x++) EXPECT_NEAR(quarter.PixelAt(x, 5)[1], 64, 3) << x;
}

TEST(ResizeBilinear, EmptySizes) {
  const RGBAImage source = filled(10, 10, 1, 2, 3, 4);
  EXPECT_EQ(ResizeBilinear(source, 0, 5).Size(), 0u);
  EXPECT_EQ(ResizeBilinear(RGBAImage(), 5, 5).Size(), 0u);
}

}  // namespace
}  // namespace dravonik::screen
