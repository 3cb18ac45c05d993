#include "encoder/openh264_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "encoder/yuv.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"
#ifndef _WIN32
#include "tests/support/h264_decode.h"
#endif

namespace dravonik::encoder {
namespace {

// The OpenH264 library the tests load: DRAVONIK_TEST_OPENH264_DLL when set (under Wine a Linux path is reached
// through drive Z:), else on Linux the system's.
std::optional<std::filesystem::path> testLibrary() {
  if (const char* path = std::getenv("DRAVONIK_TEST_OPENH264_DLL"); path != nullptr && *path != '\0') {
    std::string text = path;
    if (RunningUnderWine() && text.front() == '/') {
      for (char& c : text) c = c == '/' ? '\\' : c;
      text = "Z:" + text;
    }
    return std::filesystem::path(text);
  }
#ifdef DRAVONIK_TEST_OPENH264_LIBRARY
  return std::filesystem::path(DRAVONIK_TEST_OPENH264_LIBRARY);
#else
  return std::nullopt;
#endif
}

#define REQUIRE_LIBRARY(variable)                                                               \
  const auto variable = testLibrary();                                                          \
  if (!variable) {                                                                              \
    GTEST_SKIP() << "no OpenH264 library for this platform (DRAVONIK_TEST_OPENH264_DLL unset)"; \
  }

OpenH264Encoder::LibraryLocator at(const std::filesystem::path& path) {
  return [path]() -> Result<std::filesystem::path> { return path; };
}

Config config(int width, int height) {
  return Config{.Width = width, .Height = height, .Bitrate = 2000, .Framerate = 30, .KeyframeInterval = 90};
}

// A small desktop: a gradient, flat red, green, blue, white and black blocks, and a line of "text" that moves one
// glyph per frame.
screen::RGBAImage scene(int width, int height, int frame) {
  screen::RGBAImage image(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = image.PixelAt(x, y);
      p[0] = static_cast<std::uint8_t>(40 + x * 100 / width);
      p[1] = static_cast<std::uint8_t>(60 + y * 80 / height);
      p[2] = 150;
      p[3] = 255;
      const int block = x / 48;
      if (y >= 16 && y < 64 && block < 5 && x % 48 >= 8) {
        const std::uint8_t colours[5][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};
        for (int c = 0; c < 3; c++) p[c] = colours[block][c];
      }
      if (y >= 96 && y < 112 && x >= 16 && x < width - 16) {
        const int glyph = (x / 8 + frame) % 7;
        const bool ink = glyph < 4 && (x % 8 < 6) && ((y - 96) % 16 < 11) && ((x + y + glyph) % 3 != 0);
        p[0] = p[1] = p[2] = ink ? 20 : 235;
      }
    }
  }
  return image;
}

// The NAL unit types of an Annex B stream with 4-byte start codes; a unit that is empty or not behind such a start
// code fails the test.
std::vector<int> nalTypes(const std::vector<std::uint8_t>& stream) {
  std::vector<int> types;
  size_t i = 0;
  while (i < stream.size()) {
    const bool startCode =
        i + 4 <= stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1;
    if (!startCode) {
      ADD_FAILURE() << "no start code at " << i;
      return types;
    }
    i += 4;
    if (i >= stream.size() || (stream[i] == 0 && i + 1 < stream.size() && stream[i + 1] == 0)) {
      ADD_FAILURE() << "empty NAL unit at " << i;
      return types;
    }
    types.push_back(stream[i] & 0x1F);
    while (i < stream.size() && !(i + 4 <= stream.size() && stream[i] == 0 && stream[i + 1] == 0 &&
                                  stream[i + 2] == 0 && stream[i + 3] == 1))
      i++;
  }
  return types;
}

TEST(OpenH264EncoderTest, NothingBeforeInit) {
  LogCapture log;
  OpenH264Encoder encoder(
      []() -> Result<std::filesystem::path> { return Fail("the locator is not asked before Init"); });
  EXPECT_EQ(encoder.Name(), "openh264");
  const auto encoded = encoder.Encode(screen::RGBAImage(32, 32), true);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "encoder ikke initialiseret");
  const auto bitrate = encoder.SetBitrate(1000);
  ASSERT_FALSE(bitrate);
  EXPECT_EQ(bitrate.error().text(), "encoder not initialized");
  EXPECT_TRUE(encoder.Close());
  EXPECT_EQ(log.Text(), "🎬 OpenH264 encoder closed");
}

// A library that cannot be found, a file that is no library and a library without the entry points: Init fails with
// the loader's reason and the encoder stays unusable.
TEST(OpenH264EncoderTest, LibraryFailures) {
  TempDir folder;
  const std::filesystem::path notALibrary = std::filesystem::path(folder.path()) / "openh264-2.1.1-win64.dll";
  std::ofstream(notALibrary) << "this is no library\n";
#ifdef _WIN32
  const std::filesystem::path otherLibrary = "kernel32.dll";
#else
  const std::filesystem::path otherLibrary = "libz.so.1";
#endif
  struct Case {
    const char* name;
    OpenH264Encoder::LibraryLocator locate;
    std::string prefix;
    std::string contains;
  };
  const Case cases[] = {
      {"not found", []() -> Result<std::filesystem::path> { return Fail("no writable location"); },
       "failed to ensure OpenH264 DLL: no writable location", ""},
      {"not a library", at(notALibrary), "failed to load OpenH264 DLL: ", "openh264-2.1.1-win64.dll"},
      {"no entry points", at(otherLibrary),
       "failed to load OpenH264 DLL: missing entry point WelsCreateSVCEncoder: ", "WelsCreateSVCEncoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    OpenH264Encoder encoder(c.locate);
    const auto started = encoder.Init(config(64, 64));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text().rfind(c.prefix, 0), 0u) << started.error().text();
    EXPECT_NE(started.error().text().find(c.contains), std::string::npos) << started.error().text();
    EXPECT_EQ(log.Text(), "");
    const auto encoded = encoder.Encode(screen::RGBAImage(64, 64), false);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().text(), "encoder ikke initialiseret");
  }
}

TEST(OpenH264EncoderTest, RefusedParameters) {
  REQUIRE_LIBRARY(library);
  LogCapture log;
  OpenH264Encoder encoder(at(*library));
  const auto started = encoder.Init(config(0, 0));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text().rfind("failed to initialize OpenH264 encoder: ", 0), 0u) << started.error().text();
  const auto encoded = encoder.Encode(screen::RGBAImage(64, 64), false);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "encoder ikke initialiseret");
}

// The stream: parameter sets and an IDR picture first, then P pictures; a requested key frame is an IDR picture with
// its parameter sets, and the frames after it are P pictures again.
TEST(OpenH264EncoderTest, AnnexBStreamWithKeyFramesOnRequest) {
  REQUIRE_LIBRARY(library);
  LogCapture log;
  OpenH264Encoder encoder(at(*library));
  ASSERT_TRUE(encoder.Init(config(320, 240)));
  const std::u8string path = library->u8string();
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"🎬 OpenH264 loaded from: " + std::string(path.begin(), path.end()),
                                      "🎬 OpenH264 encoder initialized: 320x240 @ 30 fps, 2000 kbps"}));
  const std::vector<int> key{7, 8, 14, 5};  // SPS, PPS, prefix, IDR slice
  const std::vector<int> predicted{14, 1};  // prefix, non-IDR slice
  for (int n = 0; n < 9; n++) {
    SCOPED_TRACE(n);
    const auto encoded = encoder.Encode(scene(320, 240, n), n == 5);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(nalTypes(*encoded), n == 0 || n == 5 ? key : predicted);
  }

  ASSERT_TRUE(encoder.Close());
  const auto closed = encoder.Encode(scene(320, 240, 0), false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "encoder ikke initialiseret");
  // A new Init starts a new stream.
  ASSERT_TRUE(encoder.Init(config(320, 240)));
  const auto restarted = encoder.Encode(scene(320, 240, 0), false);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(nalTypes(*restarted), key);
}

TEST(OpenH264EncoderTest, BitRateChanges) {
  REQUIRE_LIBRARY(library);
  OpenH264Encoder encoder(at(*library));
  ASSERT_TRUE(encoder.Init(config(320, 240)));
  for (int kbps : {500, 6000}) {
    SCOPED_TRACE(kbps);
    LogCapture log;
    ASSERT_TRUE(encoder.SetBitrate(kbps));
    EXPECT_EQ(log.Text(), "🎬 OpenH264 bitrate set to " + std::to_string(kbps) + " kbps");
    const auto encoded = encoder.Encode(scene(320, 240, kbps % 7), false);
    ASSERT_TRUE(encoded);
    EXPECT_FALSE(encoded->empty());
  }
  // Rates the library refuses, the highest one included (its bit/s do not fit the library's int).
  for (int kbps : {0, INT_MAX}) {
    SCOPED_TRACE(kbps);
    LogCapture log;
    const auto refused = encoder.SetBitrate(kbps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("failed to set bitrate: ", 0), 0u) << refused.error().text();
    EXPECT_EQ(log.Text(), "");
  }
}

#ifndef _WIN32
// Mean absolute difference of two planes, and the largest difference inside a rectangle.
struct PlaneError {
  double mean = 0;
  int regionMax = 0;
};
PlaneError compare(const std::uint8_t* expected, const std::vector<std::uint8_t>& decoded, int width, int height,
                   int x0, int y0, int x1, int y1) {
  PlaneError error;
  double total = 0;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const size_t i = static_cast<size_t>(y) * width + x;
      const int difference = std::abs(int{expected[i]} - int{decoded[i]});
      total += difference;
      if (x >= x0 && x < x1 && y >= y0 && y < y1) error.regionMax = std::max(error.regionMax, difference);
    }
  }
  error.mean = total / (static_cast<double>(width) * height);
  return error;
}

// An independent decoder gets back the pictures the encoder was given: the whole stream, and the stream from the
// requested key frame on (a decoder that joins there needs nothing before it). Tolerance at 2000 kbit/s (measured:
// means about 0.5, at most 6 inside the block): a mean difference of at most 1.5 per sample in each plane, at most 8
// anywhere inside the flat red block, and the block's colour within 4 of red's Y 82, Cb 90, Cr 240.
TEST(OpenH264EncoderTest, DecodesToThePicture) {
  REQUIRE_LIBRARY(library);
  const int width = 320;
  const int height = 240;
  OpenH264Encoder encoder(at(*library));
  ASSERT_TRUE(encoder.Init(config(width, height)));
  H264Decoder whole;
  H264Decoder joining;
  ASSERT_TRUE(whole.Ready());
  ASSERT_TRUE(joining.Ready());
  const int keyFrame = 6;
  for (int n = 0; n < 10; n++) {
    const auto encoded = encoder.Encode(scene(width, height, n), n == keyFrame);
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(whole.Decode(*encoded)) << n;
    if (n >= keyFrame) {
      ASSERT_TRUE(joining.Decode(*encoded)) << n;
    }
  }
  const auto all = whole.Finish();
  const auto joined = joining.Finish();
  ASSERT_EQ(all.size(), 10u);
  ASSERT_EQ(joined.size(), 4u);
  auto check = [&](const DecodedPicture& picture, int n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    const I420Image source = rgbaToYCbCr(scene(width, height, n));
    // The red block: x 8..47, y 16..63.
    const PlaneError y = compare(source.Y(), picture.y, width, height, 8, 16, 48, 64);
    const PlaneError cb = compare(source.Cb(), picture.cb, width / 2, height / 2, 4, 8, 24, 32);
    const PlaneError cr = compare(source.Cr(), picture.cr, width / 2, height / 2, 4, 8, 24, 32);
    EXPECT_LE(y.mean, 1.5);
    EXPECT_LE(cb.mean, 1.5);
    EXPECT_LE(cr.mean, 1.5);
    EXPECT_LE(y.regionMax, 8);
    EXPECT_LE(cb.regionMax, 8);
    EXPECT_LE(cr.regionMax, 8);
    EXPECT_NEAR(picture.y[static_cast<size_t>(40) * width + 28], 82, 4);
    EXPECT_NEAR(picture.cb[static_cast<size_t>(20) * (width / 2) + 14], 90, 4);
    EXPECT_NEAR(picture.cr[static_cast<size_t>(20) * (width / 2) + 14], 240, 4);
  };
  for (int n = 0; n < 10; n++) check(all[static_cast<size_t>(n)], n);
  for (int n = keyFrame; n < 10; n++) check(joined[static_cast<size_t>(n - keyFrame)], n);
}
#endif

}  // namespace
}  // namespace dravonik::encoder
