/*
 * Holds the RGBA to Y'CbCr conversion to its integer formulas. One group of checks runs each form
 * the processor supports over raw buffers and compares every sample with a plain scalar version.
 * The others go through the frame overload, which uses the fastest form, and check fixed colours
 * and the plane layout for odd sizes.
 */
#include "encoder/yuv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace dravonik::encoder {
namespace {

struct Samples {
  int y, cb, cr;
  friend bool operator==(const Samples&, const Samples&) = default;
};

// Plain int arithmetic, with no offset to keep sums positive. The shift rounds down: red gives Cb
// = (-9690 + 128) >> 8 = -38, plus 128 = 90, where a division would truncate to -37 and give 91.
Samples formula(int r, int g, int b) {
  return {((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
          ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
}

// Every form of the conversion against the formulas, sample by sample: Y of every pixel, Cb and Cr of the top-left
// pixel of each 2 x 2 block (the other three must not count).
void expectFormulas(const std::vector<std::uint8_t>& rgba, int width, int height) {
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  for (const auto& [name, convert] : rgbaToYCbCrForms()) {
    SCOPED_TRACE(name);
    // The filler makes a sample that was not written stand out, unless its expected value happens
    // to be 0xEE.
    std::vector<std::uint8_t> y(static_cast<size_t>(width) * height, 0xEE);
    std::vector<std::uint8_t> cb(static_cast<size_t>(chromaWidth) * chromaHeight, 0xEE);
    std::vector<std::uint8_t> cr(cb.size(), 0xEE);
    convert(rgba.data(), width * 4, width, height, y.data(), width, cb.data(), cr.data(), chromaWidth);
    int wrong = 0;
    for (int row = 0; row < height; row++) {
      for (int x = 0; x < width; x++) {
        const std::uint8_t* p = rgba.data() + (static_cast<size_t>(row) * width + x) * 4;
        const Samples expected = formula(p[0], p[1], p[2]);
        // The increment runs only on a mismatch, so all of them are counted while just the first
        // five per form, Y and chroma together, are printed.
        if (y[static_cast<size_t>(row) * width + x] != expected.y && wrong++ < 5) {
          ADD_FAILURE() << "Y at " << x << "," << row;
        }
        if (row % 2 == 0 && x % 2 == 0) {
          // With width 3 the chroma width is 2, so pixel (2, 2) maps to 1 * 2 + 1 = 3.
          const size_t c = static_cast<size_t>(row / 2) * chromaWidth + x / 2;
          if ((cb[c] != expected.cb || cr[c] != expected.cr) && wrong++ < 5) {
            ADD_FAILURE() << "Cb/Cr at " << x << "," << row << ": " << int{cb[c]} << "," << int{cr[c]} << " instead of "
                          << expected.cb << "," << expected.cr;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(YCbCrTest, KnownColours) {
  struct Case {
    std::uint8_t r, g, b;
    Samples expected;
  };
  // The luma weights add up to 220, so white gives (56228 >> 8) + 16 = 235. The chroma weights add
  // up to 0, so greys stay at 128.
  const Case cases[] = {
      {0, 0, 0, {16, 128, 128}},         // black
      {255, 255, 255, {235, 128, 128}},  // white
      {255, 0, 0, {82, 90, 240}},        // red
      {0, 255, 0, {144, 54, 34}},        // green
      {0, 0, 255, {41, 240, 110}},       // blue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.r} << "," << int{c.g} << "," << int{c.b});
    screen::RGBAImage frame(4, 2);
    for (int y = 0; y < 2; y++) {
      for (int x = 0; x < 4; x++) {
        std::uint8_t* p = frame.PixelAt(x, y);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = static_cast<std::uint8_t>(x * 60);  // alpha has no say
      }
    }
    const I420Image picture = rgbaToYCbCr(frame);
    // A 4 x 2 frame has eight Y samples but just two blocks, hence two samples in each chroma
    // plane.
    for (int i = 0; i < 8; i++) EXPECT_EQ(picture.Y()[i], c.expected.y);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(picture.Cb()[i], c.expected.cb);
      EXPECT_EQ(picture.Cr()[i], c.expected.cr);
    }
  }
}

// The colour cube in steps that include both ends, each colour at the top left of a 2 x 2 block whose other pixels
// hold its opposite (averaging would show), and noise in widths and heights of both parities, with widths that leave
// every rest after the vectorised loops.
TEST(YCbCrTest, EveryFormFollowsTheFormulas) {
  std::vector<int> levels;
  // The loop stops at 240, and 255 is added after it: 18 levels, so 5832 colours.
  for (int v = 0; v < 255; v += 15) levels.push_back(v);
  levels.push_back(255);
  const int blocksPerRow = 64;
  const int colours = static_cast<int>(levels.size() * levels.size() * levels.size());
  const int width = 2 * blocksPerRow;
  // Rounded up: 5832 colours at 64 to a row need 92 rows of blocks, a height of 184. The unused
  // blocks of the last row stay zero and are checked as black.
  const int height = 2 * ((colours + blocksPerRow - 1) / blocksPerRow);
  std::vector<std::uint8_t> cube(static_cast<size_t>(width) * height * 4);
  int i = 0;
  for (int r : levels) {
    for (int g : levels) {
      for (int b : levels) {
        // Colour 65, for example, goes to block 1 of block row 1, so its top-left pixel is (2, 2).
        const int x = 2 * (i % blocksPerRow);
        const int y = 2 * (i / blocksPerRow);
        i++;
        // k / 2 is the row within the block and k % 2 the column, so k = 0 is the top-left pixel.
        for (int k = 0; k < 4; k++) {
          std::uint8_t* p = cube.data() + (static_cast<size_t>(y + k / 2) * width + x + k % 2) * 4;
          const bool topLeft = k == 0;
          p[0] = static_cast<std::uint8_t>(topLeft ? r : 255 - r);
          p[1] = static_cast<std::uint8_t>(topLeft ? g : 255 - g);
          p[2] = static_cast<std::uint8_t>(topLeft ? b : 255 - b);
        }
      }
    }
  }
  expectFormulas(cube, width, height);

  std::mt19937 random(7);
  // Width 1 has no pixel pair and takes the odd-column path alone; height 1 ends before a lower
  // row is read.
  for (int noiseWidth : {1, 2, 3, 7, 33, 64, 65, 127}) {
    for (int noiseHeight : {1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << noiseWidth << "x" << noiseHeight);
      std::vector<std::uint8_t> noise(static_cast<size_t>(noiseWidth) * noiseHeight * 4);
      for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
      expectFormulas(noise, noiseWidth, noiseHeight);
    }
  }
}

TEST(YCbCrTest, OddSizesRoundChromaUp) {
  screen::RGBAImage frame(1365, 767);
  // Both coordinates are even and on the last column and row, so this block holds a single pixel.
  std::uint8_t* last = frame.PixelAt(1364, 766);  // its own chroma block
  last[0] = 255;
  const I420Image picture = rgbaToYCbCr(frame);
  EXPECT_EQ(picture.ChromaWidth(), 683);
  EXPECT_EQ(picture.ChromaHeight(), 384);
  EXPECT_EQ(picture.CStride(), 683);
  EXPECT_EQ(picture.YStride(), 1365);
  // The expected values are those of pure red, which relies on the new frame being black. They sit
  // at the last index of each plane, so a chroma size rounded down would miss them.
  EXPECT_EQ(picture.Y()[1365 * 767 - 1], 82);
  EXPECT_EQ(picture.Cb()[683 * 384 - 1], 90);
  EXPECT_EQ(picture.Cr()[683 * 384 - 1], 240);
  // The block to the left is black and must not pick up any of the red.
  EXPECT_EQ(picture.Cr()[683 * 384 - 2], 128);
}

}  // namespace
}  // namespace dravonik::encoder
