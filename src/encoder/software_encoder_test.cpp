/*
 * Checks the JPEG stand-by encoder by comparing its output byte for byte with a direct EncodeJPEG
 * call at the expected quality. The quality is not exposed, so the bytes are the evidence for it.
 * Both ways of setting the rate, Init and SetBitrate, are followed by Encode on the same generated
 * picture.
 */
#include "encoder/software_encoder.h"

#include <gtest/gtest.h>

#include <climits>

#include "screen/jpeg.h"
#include "tests/support/jpeg_decode.h"

namespace dravonik::encoder {
namespace {

// Gradients and an 8 x 8 checkerboard give detail that changes with the quality. The largest
// values, 47 * 5 = 235 and 31 * 7 = 217, still fit a byte.
screen::RGBAImage picture() {
  screen::RGBAImage frame(48, 32);
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 48; x++) {
      std::uint8_t* p = frame.PixelAt(x, y);
      p[0] = static_cast<std::uint8_t>(x * 5);
      p[1] = static_cast<std::uint8_t>(y * 7);
      p[2] = (x / 8 + y / 8) % 2 ? 220 : 20;
      p[3] = 255;
    }
  }
  return frame;
}

// The quality follows the bit rate; it shows in the output, which is the JPEG of the frame at that quality.
TEST(SoftwareEncoderTest, QualityFollowsTheBitRate) {
  struct Case {
    int kbps;
    int quality;
  };
  // For 1000, 20000 / 3500 truncates to 5, giving 55. INT_MAX times 40 would overflow 32 bits.
  const Case cases[] = {{0, 50},    {500, 50},  {1000, 55}, {2000, 67},   {2500, 72},
                        {4000, 90}, {9000, 90}, {-300, 50}, {INT_MAX, 90}};
  const screen::RGBAImage frame = picture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kbps);
    const auto expected = screen::EncodeJPEG(frame, c.quality);
    ASSERT_TRUE(expected);
    const auto other = screen::EncodeJPEG(frame, c.quality == 90 ? 89 : c.quality + 1);
    ASSERT_TRUE(other);
    ASSERT_NE(*expected, *other);  // the frame tells neighbouring qualities apart

    SoftwareEncoder initialised;
    ASSERT_TRUE(initialised.Init(Config{.Width = 48, .Height = 32, .Bitrate = c.kbps, .Framerate = 30}));
    EXPECT_EQ(initialised.Encode(frame, false), *expected);

    // Starting from 2000, quality 67, shows that SetBitrate replaces what Init chose.
    SoftwareEncoder changed;
    ASSERT_TRUE(changed.Init(Config{.Width = 48, .Height = 32, .Bitrate = 2000, .Framerate = 30}));
    ASSERT_TRUE(changed.SetBitrate(c.kbps));
    EXPECT_EQ(changed.Encode(frame, true), *expected);  // the key-frame flag changes nothing
  }
}

TEST(SoftwareEncoderTest, EncodesBaselineJPEG) {
  SoftwareEncoder encoder;
  EXPECT_EQ(encoder.Name(), "software-jpeg");
  const screen::RGBAImage frame = picture();
  const auto jpeg = encoder.Encode(frame, false);  // quality 75 until Init
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, screen::EncodeJPEG(frame, 75));
  EXPECT_TRUE(IsBaselineJPEG(*jpeg));
  const auto decoded = DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 48);
  EXPECT_EQ(decoded->height, 32);
  EXPECT_TRUE(encoder.Close());

  // Close keeps no state, so this error comes from the empty frame alone.
  const auto none = encoder.Encode(screen::RGBAImage(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nil frame");
}

}  // namespace
}  // namespace dravonik::encoder
