/*
 * Checks the codec against pictures built in memory, so no image files are needed. The round-trip
 * test encodes a computed picture and expects both decoders to give back the same size and bytes.
 * The refusal test feeds both decoders damaged, foreign or oversized input, and the encoder
 * pictures it cannot write. A hand-built PNG header supplies the oversized case without allocating
 * its pixels.
 */
#include "platform/image_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace dravonik::platform {
namespace {

// Each channel follows its own formula, so swapped channels, rows or columns show up as differing
// bytes. At x = 10, y = 3 the pixel is 30, 15, 9, 242. Alpha stays between 56 and 255, so no pixel
// is fully transparent.
RGBAPicture gradient(int width, int height) {
  RGBAPicture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = picture.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = static_cast<std::uint8_t>(255 - (x + y) % 200);  // partly transparent, straight alpha
    }
  }
  return picture;
}

TEST(ImageCodec, PNGRoundTripKeepsEveryPixel) {
  for (auto [width, height] : {std::pair{1, 1}, std::pair{37, 19}, std::pair{300, 200}}) {
    const RGBAPicture picture = gradient(width, height);
    auto png = EncodePNG(picture);
    ASSERT_TRUE(png) << png.error().text();
    // Must stop the test here: the next check reads eight bytes from the start.
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    for (auto decode : {DecodePNG, DecodeImage}) {
      auto back = decode(*png);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->width, width);
      EXPECT_EQ(back->height, height);
      EXPECT_TRUE(back->rgba == picture.rgba) << width << "x" << height;
    }
  }
}

// A PNG signature and header chunk declaring the given size (the CRC is right; no pixel data follows).
std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  for (std::uint8_t b : {8, 6, 0, 0, 0}) bytes.push_back(b);  // 8-bit RGBA
  std::uint32_t crc = 0xffffffff;
  // The CRC covers the chunk type and data but not the length, so it starts after 8 signature and
  // 4 length bytes.
  for (std::size_t i = 12; i < bytes.size(); i++) {
    crc ^= bytes[i];
    // The subtraction gives all ones when the low bit is set and 0 otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffff;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
  return bytes;
}

TEST(ImageCodec, RefusesWhatIsNoImage) {
  auto png = EncodePNG(gradient(20, 20));
  ASSERT_TRUE(png);
  const std::string_view text = "just some text, not an image at all";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {text.begin(), text.end()}},
      {"truncated PNG", {png->begin(), png->begin() + static_cast<std::ptrdiff_t>(png->size() / 2)}},
      {"signature only", {png->begin(), png->begin() + 8}},
      {"huge declared size", pngHeader(1u << 15, 1u << 15)},
  };
  // The last case declares 32768 x 32768 = 2^30 pixels, above the limit of 2^25.
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodePNG(c.bytes)) << c.name;
    EXPECT_FALSE(DecodeImage(c.bytes)) << c.name;
  }

  EXPECT_FALSE(EncodePNG(RGBAPicture{}));
  // A 2 x 2 picture needs 16 bytes; this one has 15.
  EXPECT_FALSE(EncodePNG(RGBAPicture{2, 2, std::vector<std::uint8_t>(15)}));
}

}  // namespace
}  // namespace dravonik::platform
