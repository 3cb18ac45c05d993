#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard/digest.h"
#include "clipboard/monitor.h"
#include "clipboard/png.h"
#include "clipboard/receiver.h"
#include "platform/image_codec.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/support/log_capture.h"

namespace dravonik::clipboard {
namespace {

using platform::ClipboardFormat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> smallPNG() {
  platform::RGBAPicture picture{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255}};
  auto png = platform::EncodePNG(picture);
  EXPECT_TRUE(png.has_value());
  return png.value_or(std::vector<std::uint8_t>{});
}

// A monitor polled by hand, recording what it reports.
struct Polled {
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  Monitor monitor{clipboard};
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> images;
  Polled() {
    monitor.onTextChange = [this](const std::string& text) { texts.push_back(text); };
    monitor.onImageChange = [this](const std::vector<std::uint8_t>& png) { images.push_back(png); };
  }
};

TEST(ClipboardDigest, IsLowerCaseHexSha256) {
  EXPECT_EQ(hashString("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashBytes(bytesOf("abc")), hashString("abc"));
}

TEST(ClipboardMonitor, ReportsEachNewTextOnceAndAnImageDoesNotResetTheText) {
  Polled p;
  p.clipboard->PutText("A");
  p.monitor.checkClipboard();
  p.monitor.checkClipboard();
  const auto png = smallPNG();
  p.clipboard->Put(ClipboardFormat::Image, png);
  p.monitor.checkClipboard();
  p.clipboard->PutText("A");
  p.monitor.checkClipboard();
  EXPECT_THAT(p.texts, ElementsAre("A"));
  ASSERT_EQ(p.images.size(), 1u);
  EXPECT_EQ(p.images[0], png);
}

TEST(ClipboardMonitor, TextSizeLimitIsInclusiveAndAnOversizedTextIsLoggedOnceWithoutLookingAtTheImage) {
  Polled p;
  LogCapture log;
  p.clipboard->PutText(std::string(kMaxTextBytes, 'x'));
  p.monitor.checkClipboard();
  ASSERT_EQ(p.texts.size(), 1u);
  EXPECT_EQ(p.texts[0].size(), kMaxTextBytes);

  p.clipboard->PutText(std::string(kMaxTextBytes + 1, 'y'));
  p.clipboard->Put(ClipboardFormat::Image, smallPNG());
  const int imageReads = p.clipboard->Reads(ClipboardFormat::Image);
  p.monitor.checkClipboard();
  EXPECT_EQ(p.clipboard->Reads(ClipboardFormat::Image), imageReads);  // the tick ended at the text
  EXPECT_EQ(p.texts.size(), 1u);
  p.monitor.checkClipboard();  // same text: no second warning, and the image is now looked at
  EXPECT_EQ(p.texts.size(), 1u);
  EXPECT_EQ(p.images.size(), 1u);
  int warnings = 0;
  for (const auto& line : log.Messages()) warnings += line == "⚠️ Clipboard text too large (>10MB), skipping";
  EXPECT_EQ(warnings, 1);
  EXPECT_THAT(log.Text(), HasSubstr("📋 Text clipboard changed (10485760 bytes)\n"));
}

TEST(ClipboardMonitor, ACopiedTextIsLoggedByItsLengthOnly) {
  Polled p;
  LogCapture log;
  p.clipboard->PutText("correct horse battery staple");
  p.monitor.checkClipboard();
  EXPECT_THAT(p.texts, ElementsAre("correct horse battery staple"));
  EXPECT_THAT(log.Messages(), ElementsAre("📋 Text clipboard changed (28 bytes)"));
}

TEST(ClipboardMonitor, OversizedImageIsSkippedAndOtherImagesAreConvertedToPNG) {
  Polled p;
  LogCapture log;
  std::vector<std::uint8_t> huge(kMaxImageBytes + 1, 7);
  p.clipboard->Put(ClipboardFormat::Image, huge);
  p.monitor.checkClipboard();
  p.monitor.checkClipboard();
  EXPECT_THAT(p.images, IsEmpty());
  EXPECT_THAT(log.Text(), HasSubstr("⚠️ Clipboard image too large (>50MB), skipping"));

  // Bytes that are no image at all go out as they are.
  p.clipboard->Put(ClipboardFormat::Image, bytesOf("not an image"));
  p.monitor.checkClipboard();
  ASSERT_EQ(p.images.size(), 1u);
  EXPECT_EQ(p.images[0], bytesOf("not an image"));
}

TEST(ClipboardMonitor, RememberedContentIsNotSentBack) {
  Polled p;
  p.monitor.RememberText("hello");
  p.clipboard->PutText("hello");
  const auto png = smallPNG();
  p.monitor.RememberImage(png);
  p.clipboard->Put(ClipboardFormat::Image, png);
  p.monitor.checkClipboard();
  EXPECT_THAT(p.texts, IsEmpty());
  EXPECT_THAT(p.images, IsEmpty());
}

TEST(ClipboardMonitor, StartFailsWithTheClipboardAndStopIsLoggedOnce) {
  {
    Polled p;
    p.clipboard->FailInit("no X display");
    auto started = p.monitor.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), "no X display");
  }
  Polled p;
  LogCapture log;
  ASSERT_TRUE(p.monitor.Start().has_value());
  p.monitor.Stop();
  p.monitor.Stop();
  EXPECT_THAT(log.Messages(), ElementsAre("📋 Clipboard monitor started", "📋 Clipboard monitor stopped"));
}

TEST(ClipboardReceiver, InitialisesOnceAndStoresTextPNGAndRawImages) {
  auto clipboard = std::make_shared<FakeClipboard>();
  Receiver receiver(clipboard);
  LogCapture log;
  ASSERT_TRUE(receiver.SetText("hello").has_value());
  EXPECT_EQ(clipboard->Content(ClipboardFormat::Text), bytesOf("hello"));

  const std::vector<std::uint8_t> jpegLike = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3};
  EXPECT_EQ(receiver.SetImage(jpegLike), jpegLike);
  EXPECT_EQ(clipboard->Content(ClipboardFormat::Image), jpegLike);

  const auto png = smallPNG();
  auto written = receiver.SetImage(png);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, clipboard->Content(ClipboardFormat::Image));
  auto stored = platform::DecodePNG(clipboard->Content(ClipboardFormat::Image));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->width, 2);
  EXPECT_EQ(stored->rgba[0], 255);
  EXPECT_EQ(clipboard->Inits(), 1);
  const auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "?? Clipboard receiver (agent) initialized");
  EXPECT_EQ(lines[1], "?? Agent clipboard updated with text (5 bytes)");
  EXPECT_EQ(lines[2], "?? Agent clipboard set with raw image (7 bytes)");
  EXPECT_EQ(lines[3], "?? Agent clipboard updated with image (" +
                          std::to_string(clipboard->Content(ClipboardFormat::Image).size()) + " bytes)");
}

TEST(ClipboardReceiver, FailsOnEveryCallWhileTheClipboardCannotBeSetUp) {
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->FailInit("no X display");
  Receiver receiver(clipboard);
  EXPECT_EQ(receiver.SetText("a").error().text(), "no X display");
  EXPECT_EQ(receiver.SetImage(bytesOf("b")).error().text(), "no X display");
  EXPECT_EQ(clipboard->Inits(), 2);
}

}  // namespace
}  // namespace dravonik::clipboard
