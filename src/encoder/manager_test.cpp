/*
 * Tests how the encoder manager picks an encoder, schedules key frames and passes on bit rates.
 * Most tests use fake encoders that write each call into a record the test keeps, so they can
 * check what reached the encoder and not just what the manager returned. The last test uses the
 * real encoder classes with a library lookup that fails.
 */
#include "encoder/manager.h"

#include <gtest/gtest.h>

#include <memory>

#include "encoder/openh264_encoder.h"
#include "encoder/software_encoder.h"
#include "tests/fakes/fake_encoder.h"
#include "tests/support/log_capture.h"

namespace dravonik::encoder {
namespace {

Config defaults() {
  return Config{.Width = 64, .Height = 32, .Bitrate = 2000, .Framerate = 30, .KeyframeInterval = 90};
}

// A Manager over fake encoders; the records show what reached them.
struct Fixture {
  // Shared with the fakes, because the manager owns the encoders and may destroy one, as it does
  // with an OpenH264 encoder that failed to start, while the test still needs its record.
  std::shared_ptr<FakeEncoder::Record> openH264 = std::make_shared<FakeEncoder::Record>();
  std::shared_ptr<FakeEncoder::Record> standBy = std::make_shared<FakeEncoder::Record>();
  std::unique_ptr<Manager> manager;

  // A text given for an encoder makes its Init fail with that text, which then shows up in the log
  // line or in the returned error.
  explicit Fixture(std::string openH264Error = "", std::string standByError = "") {
    manager = std::make_unique<Manager>(Manager::Factories{
        [record = openH264, openH264Error] { return std::make_unique<FakeEncoder>("openh264", record, openH264Error); },
        [record = standBy, standByError] {
          return std::make_unique<FakeEncoder>("software-jpeg", record, standByError);
        }});
  }
};

// Lists the key frames by number, counted from 1 as the manager counts them: an entry at index 9
// is frame 10.
std::vector<int> keyFramesOf(FakeEncoder::Record& record) {
  std::vector<int> frames;
  for (size_t i = 0; i < record.keyFrames.size(); i++) {
    if (record.keyFrames[i]) frames.push_back(static_cast<int>(i) + 1);
  }
  return frames;
}

TEST(EncoderManagerTest, KeyFramesEveryIntervalAndOnRequest) {
  Fixture fixture;
  ASSERT_TRUE(fixture.manager->Init(defaults()));
  EXPECT_EQ(fixture.manager->GetEncoderName(), "openh264");
  const screen::RGBAImage frame(64, 32);
  for (int n = 1; n <= 200; n++) {
    // Requests before frames 10 and 90 (twice: one key frame), and before 91 right after a periodic one.
    if (n == 10 || n == 90 || n == 91) fixture.manager->ForceKeyframe();
    if (n == 90) fixture.manager->ForceKeyframe();
    ASSERT_TRUE(fixture.manager->Encode(frame)) << n;
  }
  // Frames 10 and 91 come from requests alone and 180 from the interval (2 × 90). At frame 90 two
  // requests and the interval coincide and give a single entry.
  EXPECT_EQ(keyFramesOf(*fixture.openH264), (std::vector<int>{10, 90, 91, 180}));
}

TEST(EncoderManagerTest, IntervalZeroGivesKeyFramesOnlyOnRequest) {
  Fixture fixture;
  Config config = defaults();
  // The manager tests for an interval above 0 before it takes the remainder, so 0 turns periodic
  // key frames off without a division by zero.
  config.KeyframeInterval = 0;
  ASSERT_TRUE(fixture.manager->Init(config));
  const screen::RGBAImage frame(64, 32);
  for (int n = 1; n <= 100; n++) {
    if (n == 42) fixture.manager->ForceKeyframe();
    ASSERT_TRUE(fixture.manager->Encode(frame));
  }
  EXPECT_EQ(keyFramesOf(*fixture.openH264), (std::vector<int>{42}));
}

TEST(EncoderManagerTest, FallsBackToTheStandByWhenOpenH264CannotStart) {
  // Takes in the manager's log output so that the fallback line can be compared word for word.
  LogCapture log;
  Fixture fixture("no library");
  ASSERT_TRUE(fixture.manager->Init(defaults()));
  EXPECT_EQ(fixture.manager->GetEncoderName(), "software-jpeg");
  EXPECT_EQ(log.Text(), "⚠️ OpenH264 init fejlede (no library) - fallback til software-jpeg");
  ASSERT_EQ(fixture.standBy->inits.size(), 1u);
  // The stand-by is started with the same settings that were offered to OpenH264.
  EXPECT_EQ(fixture.standBy->inits[0].Bitrate, 2000);
  ASSERT_TRUE(fixture.manager->Encode(screen::RGBAImage(64, 32)));
  EXPECT_EQ(fixture.standBy->keyFrames.size(), 1u);
  // The failed encoder is dropped, so no frame may reach it.
  EXPECT_TRUE(fixture.openH264->keyFrames.empty());
}

TEST(EncoderManagerTest, NeitherEncoderStarts) {
  LogCapture log;
  Fixture fixture("no library", "broken");
  auto result = fixture.manager->Init(defaults());
  ASSERT_FALSE(result);
  // Only the stand-by's error is returned; the reason OpenH264 failed goes to the log.
  EXPECT_EQ(result.error().text(), "failed to init encoder: broken");
  EXPECT_EQ(fixture.manager->GetEncoderName(), "none");
  auto encoded = fixture.manager->Encode(screen::RGBAImage(64, 32));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "encoder not initialized");
}

TEST(EncoderManagerTest, BitRateGoesToTheEncoder) {
  Fixture fixture;
  EXPECT_EQ(fixture.manager->GetEncoderName(), "none");
  // Before Init there is no encoder to take the rate, so the call fails and nothing is kept for
  // later.
  auto early = fixture.manager->SetBitrate(1000);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "encoder not initialized");
  auto encoded = fixture.manager->Encode(screen::RGBAImage(64, 32));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "encoder not initialized");

  ASSERT_TRUE(fixture.manager->Init(defaults()));
  EXPECT_TRUE(fixture.manager->SetBitrate(1500));
  // Just the one value: the 1000 refused earlier isn't replayed, and the starting rate of 2000
  // travels in the Init settings, not through SetBitrate.
  EXPECT_EQ(fixture.openH264->bitrates, (std::vector<int>{1500}));
}

// Without the library the real encoders give the JPEG stand-by, with the OpenH264 encoder's own error in the line.
TEST(EncoderManagerTest, WithoutTheLibraryTheStandByServes) {
  LogCapture log;
  // The lookup handed to the OpenH264 encoder always fails, so the outcome doesn't depend on
  // whether the machine running the test has the library.
  Manager manager(Manager::Factories{
      [] { return std::make_unique<OpenH264Encoder>([]() -> Result<std::filesystem::path> { return Fail("gone"); }); },
      [] { return std::make_unique<SoftwareEncoder>(75); }});
  ASSERT_TRUE(manager.Init(defaults()));
  EXPECT_EQ(manager.GetEncoderName(), "software-jpeg");
  EXPECT_EQ(log.Text(),
            "⚠️ OpenH264 init fejlede (failed to ensure OpenH264 DLL: gone) - fallback til software-jpeg");
  auto jpeg = manager.Encode(screen::RGBAImage(64, 32));
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 2u);
  // A JPEG file begins with the bytes FF D8, which shows that the real stand-by encoded the frame.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
}

}  // namespace
}  // namespace dravonik::encoder
