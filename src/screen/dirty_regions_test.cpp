#include "screen/dirty_regions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "screen/jpeg.h"
#include "tests/support/jpeg_decode.h"

namespace dravonik::screen {
namespace {

// A frame with a pattern that differs from pixel to pixel, so that a wrong offset shows.
RGBAImage patterned(int width, int height) {
  RGBAImage image(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = image.PixelAt(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  }
  return image;
}

void shiftAll(RGBAImage& image, int delta) {
  for (auto& byte : image.Pixels()) byte = static_cast<std::uint8_t>(byte + delta);
}

struct GridCase {
  int width;
  int height;
  int columns;
  int rows;
  int lastWidth;   // right column
  int lastHeight;  // bottom row
};

class DirtyGrid : public testing::TestWithParam<GridCase> {};

// Every tile changed: the regions cover the frame in row order, clipped at the right and bottom edges, each with a
// JPEG of exactly its tile.
TEST_P(DirtyGrid, EveryChangedTileInRowOrder) {
  const GridCase grid = GetParam();
  DirtyRegionDetector detector;
  RGBAImage frame = patterned(grid.width, grid.height);
  const auto first = detector.DetectDirtyRegions(frame, 75);
  EXPECT_TRUE(first.fullFrame);
  EXPECT_TRUE(first.regions.empty());

  shiftAll(frame, 50);
  const auto changed = detector.DetectDirtyRegions(frame, 75);
  EXPECT_FALSE(changed.fullFrame);
  ASSERT_EQ(changed.regions.size(), static_cast<size_t>(grid.columns * grid.rows));
  for (int row = 0; row < grid.rows; row++) {
    for (int column = 0; column < grid.columns; column++) {
      const DirtyRegion& region = changed.regions[static_cast<size_t>(row * grid.columns + column)];
      EXPECT_EQ(region.X, column * 128);
      EXPECT_EQ(region.Y, row * 128);
      EXPECT_EQ(region.Width, column == grid.columns - 1 ? grid.lastWidth : 128);
      EXPECT_EQ(region.Height, row == grid.rows - 1 ? grid.lastHeight : 128);
    }
  }
  // The bottom-right tile's JPEG shows that tile (its own top-left pixel, not the frame's).
  const DirtyRegion& last = changed.regions.back();
  const auto jpeg = last.Data();
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  const auto decoded = DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(IsBaselineJPEG(*jpeg));
  EXPECT_EQ(decoded->width, last.Width);
  EXPECT_EQ(decoded->height, last.Height);
  for (int channel = 0; channel < 3; channel++) {
    double expected = 0;
    double got = 0;
    for (int y = 0; y < last.Height; y++) {
      for (int x = 0; x < last.Width; x++) {
        expected += frame.PixelAt(last.X + x, last.Y + y)[channel];
        got += decoded->At(x, y)[channel];
      }
    }
    const double pixels = last.Width * last.Height;
    EXPECT_NEAR(got / pixels, expected / pixels, 3) << "channel " << channel;
  }

  // The same frame again: nothing changed.
  const auto again = detector.DetectDirtyRegions(frame, 75);
  EXPECT_FALSE(again.fullFrame);
  EXPECT_TRUE(again.regions.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DirtyGrid,
                         testing::Values(GridCase{1920, 1080, 15, 9, 128, 56}, GridCase{1366, 768, 11, 6, 86, 128},
                                         GridCase{100, 60, 1, 1, 100, 60}),
                         [](const testing::TestParamInfo<GridCase>& param) {
                           return std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
                         });

// Changes the detector must not see, and the smallest ones it must, each against the same reference frame.
TEST(DirtyRegionDetector, SamplingGridAndThreshold) {
  struct Case {
    const char* what;
    int x, y, width, height;  // area changed
    int channel;              // byte changed in every pixel of the area
    int delta;
    size_t dirty;  // tiles reported
  };
  const Case cases[] = {
      {"R, G and B by 2", 0, 0, 256, 256, -1, 2, 0},
      {"R by 3", 0, 0, 1, 1, 0, 3, 1},
      {"G by 3", 4, 4, 1, 1, 1, 3, 1},
      {"B by 3 (downwards)", 8, 0, 1, 1, 2, -3, 1},
      {"alpha only", 0, 0, 256, 256, 3, 100, 0},
      {"one-pixel line at tile column 1", 129, 0, 1, 256, -1, 100, 0},
      {"one-pixel line at tile row 3", 0, 131, 256, 1, -1, 100, 0},
      {"one-pixel line at tile column 4", 132, 0, 1, 10, 0, 100, 1},
      {"last sampled pixel of a tile", 124, 124, 1, 1, 2, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RGBAImage reference(256, 256);
    for (auto& byte : reference.Pixels()) byte = 100;
    DirtyRegionDetector detector;
    ASSERT_TRUE(detector.DetectDirtyRegions(reference, 50).fullFrame);

    RGBAImage changed = reference.Clone();
    for (int y = c.y; y < c.y + c.height; y++) {
      for (int x = c.x; x < c.x + c.width; x++) {
        std::uint8_t* p = changed.PixelAt(x, y);
        for (int channel = 0; channel < 4; channel++) {
          if (c.channel == channel || (c.channel == -1 && channel < 3))
            p[channel] = static_cast<std::uint8_t>(p[channel] + c.delta);
        }
      }
    }
    const auto result = detector.DetectDirtyRegions(changed, 50);
    EXPECT_FALSE(result.fullFrame);
    EXPECT_EQ(result.regions.size(), c.dirty);
  }
}

// The reference is a copy taken at the call: changing the caller's frame afterwards is seen as a change. A frame of a
// new size resets the reference, and the call after that compares again.
TEST(DirtyRegionDetector, KeepsItsOwnCopyAndResetsOnNewSize) {
  DirtyRegionDetector detector;
  RGBAImage frame = patterned(300, 200);
  EXPECT_TRUE(detector.DetectDirtyRegions(frame, 50).fullFrame);
  frame.PixelAt(0, 0)[0] = static_cast<std::uint8_t>(frame.PixelAt(0, 0)[0] + 100);
  const auto changed = detector.DetectDirtyRegions(frame, 50);
  ASSERT_EQ(changed.regions.size(), 1u);
  EXPECT_EQ(changed.regions[0].X, 0);
  EXPECT_EQ(changed.regions[0].Y, 0);

  RGBAImage smaller = patterned(200, 300);
  const auto resized = detector.DetectDirtyRegions(smaller, 50);
  EXPECT_TRUE(resized.fullFrame);
  EXPECT_TRUE(resized.regions.empty());
  shiftAll(smaller, 10);
  const auto compared = detector.DetectDirtyRegions(smaller, 50);
  EXPECT_FALSE(compared.fullFrame);
  EXPECT_EQ(compared.regions.size(), 6u);  // 2 x 3 tiles
}

// A shared frame is kept as it is: the same frame again has no changed tile, and an equal frame in the other pixel
// order (a capturer that changed back ends) is compared by colour. Tile JPEGs are made from the frame they were found
// in when they are read.
TEST(DirtyRegionDetector, SharedFramesAndPixelOrders) {
  DirtyRegionDetector detector;
  auto first = std::make_shared<const RGBAImage>(patterned(300, 200));
  EXPECT_TRUE(detector.DetectDirtyRegions(first, 50).fullFrame);
  const auto again = detector.DetectDirtyRegions(first, 50);
  EXPECT_FALSE(again.fullFrame);
  EXPECT_TRUE(again.regions.empty());

  RGBAImage reordered = first->Clone();
  reordered.Reorder(PixelOrder::BGRA);
  const auto sameColours = detector.DetectDirtyRegions(std::make_shared<const RGBAImage>(reordered.Clone()), 50);
  EXPECT_FALSE(sameColours.fullFrame);
  EXPECT_TRUE(sameColours.regions.empty());

  reordered.PixelAt(140, 132)[2] = static_cast<std::uint8_t>(reordered.PixelAt(140, 132)[2] + 9);  // R of a BGRA pixel
  const auto changed = detector.DetectDirtyRegions(std::make_shared<const RGBAImage>(reordered.Clone()), 70);
  ASSERT_EQ(changed.regions.size(), 1u);
  const DirtyRegion& tile = changed.regions[0];
  EXPECT_EQ((std::array{tile.X, tile.Y, tile.Width, tile.Height}), (std::array{128, 128, 128, 72}));
  const auto jpeg = tile.Data();
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(*jpeg, *EncodeJPEG(reordered, {{128, 128}, {256, 200}}, 70));
  EXPECT_EQ(*tile.Data(), *jpeg);  // read again, the same image
  EXPECT_FALSE(DirtyRegion{}.Data());
}

TEST(DirtyRegionDetector, OtherTileSizes) {
  DirtyRegionDetector detector(64, 32);
  RGBAImage frame = patterned(130, 70);
  detector.DetectDirtyRegions(frame, 50);
  shiftAll(frame, 30);
  const auto result = detector.DetectDirtyRegions(frame, 50);
  ASSERT_EQ(result.regions.size(), 9u);  // 3 columns (64, 64, 2) x 3 rows (32, 32, 6)
  EXPECT_EQ(result.regions[2].Width, 2);
  EXPECT_EQ(result.regions[8].Height, 6);
}

}  // namespace
}  // namespace dravonik::screen
