/*
 * Tests how clipboard content is noticed, converted and stored, with a fake clipboard in place of
 * the system's. Most monitor tests put content on the fake, call the poll by hand and compare what
 * the callbacks recorded, so they do not depend on the polling thread's timing. Tests about later
 * connections build several monitors over one clipboard and one SeenImage: each monitor starts
 * without remembered digests, while the outcome of the last image carries over. Exact log lines
 * are compared too, so rewording a message in the code fails a test here.
 */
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

// Four opaque pixels. Tests compare the results of separate calls with each other, which relies on
// the encoder giving the same bytes for the same picture. A failed encoding marks the test as
// failed but still returns, with an empty vector.
std::vector<std::uint8_t> smallPNG() {
  platform::RGBAPicture picture{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255}};
  auto png = platform::EncodePNG(picture);
  EXPECT_TRUE(png.has_value());
  return png.value_or(std::vector<std::uint8_t>{});
}

// A monitor polled by hand, recording what it reports. Monitors of later connections share the clipboard and what
// was seen of it.
struct Polled {
  std::shared_ptr<FakeClipboard> clipboard;
  std::shared_ptr<SeenImage> seen;
  // Members are initialised in the order they are declared, so the clipboard and the seen image
  // must stay above the monitor that is built from them.
  Monitor monitor{clipboard, seen};
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> images;
  explicit Polled(std::shared_ptr<FakeClipboard> shared = std::make_shared<FakeClipboard>(),
                  std::shared_ptr<SeenImage> seenImage = std::make_shared<SeenImage>())
      : clipboard(std::move(shared)), seen(std::move(seenImage)) {
    // Both callbacks hold this object's address, so it must stay where it was built. The monitor's
    // deleted copy constructor ensures that, as it keeps Polled from being copied or moved.
    monitor.onTextChange = [this](const std::string& text) { texts.push_back(text); };
    monitor.onImageChange = [this](const std::vector<std::uint8_t>& png) { images.push_back(png); };
  }
};

// Appends one PNG chunk: data length, four-letter type, data, then a CRC-32 over type and data.
// The checksums are correct, so a reader that verifies them still accepts the header.
void appendChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  auto put32 = [&png](std::uint32_t value) {
    // Most significant byte first, as PNG wants it: 16384 is 0x00004000 and goes out as 00 00 40
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the checksum leaves the length out.
  const std::size_t start = png.size();
  // Copies exactly four characters, so the string's closing zero stays out of the chunk.
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  std::uint32_t crc = 0xffffffff;
  for (std::size_t i = start; i < png.size(); i++) {
    crc ^= png[i];
    // One bit per round. The term 0u - (crc & 1) is all ones when the low bit is set and zero
    // otherwise, so the polynomial is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put32(crc ^ 0xffffffff);
}

// A small PNG whose header states 16384 x 16384 one-bit grey pixels (a gigabyte as RGBA); its pixel data is never
// reached.
std::vector<std::uint8_t> pngBomb() {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Width and height are 00 00 40 00 each, then bit depth 1 and colour type 0 (grey). That makes
  // 268435456 pixels, eight times the 33554432 that are accepted.
  appendChunk(png, "IHDR", {0, 0, 0x40, 0, 0, 0, 0x40, 0, 1, 0, 0, 0, 0});
  appendChunk(png, "IDAT", std::vector<std::uint8_t>(32 * 1024, 0x5a));
  appendChunk(png, "IEND", {});
  return png;
}

TEST(ClipboardDigest, IsLowerCaseHexSha256) {
  // The well-known SHA-256 test value for "abc", so a change of algorithm, byte order or letter
  // case shows up.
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
  // The image poll left the text digest alone, so the same text put back still matches the one
  // recorded by the first poll.
  p.clipboard->PutText("A");
  p.monitor.checkClipboard();
  EXPECT_THAT(p.texts, ElementsAre("A"));
  ASSERT_EQ(p.images.size(), 1u);
  // The monitor decodes and encodes the picture again, so this equality also rests on the encoder
  // being repeatable.
  EXPECT_EQ(p.images[0], png);
}

TEST(ClipboardMonitor, TextSizeLimitIsInclusiveAndAnOversizedTextIsLoggedOnceWithoutLookingAtTheImage) {
  Polled p;
  LogCapture log;
  // Exactly 10485760 bytes, which passes because the monitor rejects only sizes above the limit.
  p.clipboard->PutText(std::string(kMaxTextBytes, 'x'));
  p.monitor.checkClipboard();
  ASSERT_EQ(p.texts.size(), 1u);
  EXPECT_EQ(p.texts[0].size(), kMaxTextBytes);

  p.clipboard->PutText(std::string(kMaxTextBytes + 1, 'y'));
  p.clipboard->Put(ClipboardFormat::Image, smallPNG());
  // The first poll has already looked for an image, so the count is compared with this value and
  // not with zero.
  const int imageReads = p.clipboard->Reads(ClipboardFormat::Image);
  p.monitor.checkClipboard();
  EXPECT_EQ(p.clipboard->Reads(ClipboardFormat::Image), imageReads);  // the tick ended at the text
  EXPECT_EQ(p.texts.size(), 1u);
  p.monitor.checkClipboard();  // same text: no second warning, and the image is now looked at
  EXPECT_EQ(p.texts.size(), 1u);
  EXPECT_EQ(p.images.size(), 1u);
  int warnings = 0;
  // The comparison gives true or false, which adds 1 or 0.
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
  // Matches the whole list of messages, so an extra line that showed the text would fail the test.
  // The phrase is 28 bytes long.
  EXPECT_THAT(log.Messages(), ElementsAre("📋 Text clipboard changed (28 bytes)"));
}

TEST(ClipboardMonitor, OversizedImageIsSkippedAndOtherImagesAreConvertedToPNG) {
  Polled p;
  LogCapture log;
  // One byte over the limit. The size is checked before any decoding, so the content does not
  // matter.
  std::vector<std::uint8_t> huge(kMaxImageBytes + 1, 7);
  p.clipboard->Put(ClipboardFormat::Image, huge);
  p.monitor.checkClipboard();
  // The digest was recorded by the poll before, so this one stops without handling the image
  // again.
  p.monitor.checkClipboard();
  EXPECT_THAT(p.images, IsEmpty());
  EXPECT_THAT(log.Text(), HasSubstr("⚠️ Clipboard image too large (>50MB), skipping"));

  // Bytes that are no image at all go out as they are.
  p.clipboard->Put(ClipboardFormat::Image, bytesOf("not an image"));
  // For bytes it cannot decode, the conversion returns them as a success, so the monitor treats
  // them like any converted image.
  p.monitor.checkClipboard();
  ASSERT_EQ(p.images.size(), 1u);
  EXPECT_EQ(p.images[0], bytesOf("not an image"));
}

TEST(ClipboardImage, APictureStatingTooManyPixelsIsRefusedBeforeItIsDecoded) {
  const auto bomb = pngBomb();
  // The header has to be readable for this test to mean anything: when no size can be read, the
  // conversion skips the size check and goes straight to decoding.
  const auto size = platform::ReadImageSize(bomb);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(size->width, 16384u);
  const auto converted = convertImageToPNG(bomb);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().text(), "image of 16384x16384 pixels refused: at most 33554432 pixels are decoded");
  // Four 4K screens side by side still fit.
  static_assert(!platform::UnacceptableSize(4 * 3840, 2160));
  EXPECT_EQ(convertImageToPNG(smallPNG()), smallPNG());
}

// An image is dealt with once, by its raw bytes: a refused one is neither decoded nor reported again, by this monitor
// or by the monitor of a later connection; one that was sent is sent to the next connection as it was converted.
TEST(ClipboardMonitor, AnImageSeenOnceIsNotDecodedAgainAcrossConnections) {
  LogCapture log;
  const auto seen = std::make_shared<SeenImage>();
  Polled first(std::make_shared<FakeClipboard>(), seen);
  first.clipboard->Put(ClipboardFormat::Image, pngBomb());
  first.monitor.checkClipboard();
  first.monitor.checkClipboard();
  // A new monitor has no image digest of its own, so this poll gets as far as the shared SeenImage
  // and finds the refusal there.
  Polled second(first.clipboard, seen);
  second.monitor.checkClipboard();
  EXPECT_THAT(first.images, IsEmpty());
  EXPECT_THAT(second.images, IsEmpty());
  // Three polls, one line: the second poll stopped at the monitor's own digest and the third at
  // the shared refusal, which is not logged again.
  EXPECT_THAT(log.Messages(), ElementsAre("❌ Failed to convert image: image of 16384x16384 pixels refused: at most "
                                          "33554432 pixels are decoded"));

  const auto png = smallPNG();
  second.clipboard->Put(ClipboardFormat::Image, png);
  second.monitor.checkClipboard();
  second.monitor.checkClipboard();
  // Connects after the image was sent, finds its outcome under the same digest and sends the
  // stored PNG.
  Polled third(first.clipboard, seen);
  third.monitor.checkClipboard();
  EXPECT_THAT(second.images, ElementsAre(png));
  EXPECT_THAT(third.images, ElementsAre(png));
  // What the next connection gets is what the first conversion made: the raw bytes are not decoded again.
  seen->Converted(clipboard::hashBytes(png), {1, 2, 3});
  Polled fourth(first.clipboard, seen);
  fourth.monitor.checkClipboard();
  // These three bytes were planted under the image's digest. Decoding the clipboard again would
  // have given the real PNG instead.
  EXPECT_THAT(fourth.images, ElementsAre(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ClipboardMonitor, AStoppedMonitorDoesNoMoreWork) {
  const auto seen = std::make_shared<SeenImage>();
  Polled p(std::make_shared<FakeClipboard>(), seen);
  p.clipboard->PutText("copied");
  p.clipboard->Put(ClipboardFormat::Image, smallPNG());
  // Stopped while a poll is under way: the image it read is not sent, and stays new for the next connection.
  p.clipboard->OnRead([&](ClipboardFormat format) {
    // Stops the monitor from inside the image read. The text was read and sent before that. The
    // poll still converts the image and records the outcome, then ends at the stop check just
    // before the callback.
    if (format == ClipboardFormat::Image) p.monitor.Stop();
  });
  p.monitor.checkClipboard();
  EXPECT_THAT(p.texts, ElementsAre("copied"));
  EXPECT_THAT(p.images, IsEmpty());
  p.clipboard->OnRead(nullptr);
  const int reads = p.clipboard->Reads(ClipboardFormat::Text);
  p.monitor.checkClipboard();
  EXPECT_EQ(p.clipboard->Reads(ClipboardFormat::Text), reads);  // a stopped monitor does not even read

  // The new monitor has its own empty digests, so the image left unsent counts as new and goes out
  // from the shared outcome.
  Polled next(p.clipboard, seen);
  next.monitor.checkClipboard();
  EXPECT_THAT(next.images, ElementsAre(smallPNG()));
  // Nor does one stopped before it started.
  Polled unstarted;
  unstarted.monitor.Stop();
  ASSERT_TRUE(unstarted.monitor.Start());
  // A Start after Stop returns success without touching the clipboard, so success alone does not
  // mean that polling runs.
  EXPECT_EQ(unstarted.clipboard->Inits(), 0);
}

TEST(ClipboardMonitor, RememberedContentIsNotSentBack) {
  Polled p;
  // Remembered as a string but polled as bytes; this works because both hash functions give the
  // same digest for the same bytes.
  p.monitor.RememberText("hello");
  p.clipboard->PutText("hello");
  const auto png = smallPNG();
  // The digest is of the encoded bytes, not the pixels, so it matches only when the clipboard
  // hands back exactly these bytes.
  p.monitor.RememberImage(png);
  p.clipboard->Put(ClipboardFormat::Image, png);
  p.monitor.checkClipboard();
  EXPECT_THAT(p.texts, IsEmpty());
  EXPECT_THAT(p.images, IsEmpty());
}

TEST(ClipboardMonitor, StartFailsWithTheClipboardAndStopIsLoggedOnce) {
  {
    Polled p;
    // The error has to come out of Start unchanged, and no thread is started.
    p.clipboard->FailInit("no X display");
    auto started = p.monitor.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), "no X display");
  }
  Polled p;
  LogCapture log;
  ASSERT_TRUE(p.monitor.Start().has_value());
  p.monitor.Stop();
  // Finds the monitor no longer running and returns before the log line.
  p.monitor.Stop();
  EXPECT_THAT(log.Messages(), ElementsAre("📋 Clipboard monitor started", "📋 Clipboard monitor stopped"));
}

TEST(ClipboardReceiver, InitialisesOnceAndStoresTextPNGAndRawImages) {
  auto clipboard = std::make_shared<FakeClipboard>();
  Receiver receiver(clipboard);
  LogCapture log;
  ASSERT_TRUE(receiver.SetText("hello").has_value());
  EXPECT_EQ(clipboard->Content(ClipboardFormat::Text), bytesOf("hello"));

  // Starts like a JPEG, so decoding it as PNG fails and the bytes are stored untouched.
  const std::vector<std::uint8_t> jpegLike = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3};
  EXPECT_EQ(receiver.SetImage(jpegLike), jpegLike);
  EXPECT_EQ(clipboard->Content(ClipboardFormat::Image), jpegLike);

  const auto png = smallPNG();
  auto written = receiver.SetImage(png);
  ASSERT_TRUE(written.has_value());
  // The returned bytes must be the stored ones, since the PNG is encoded afresh and may differ
  // from the input.
  EXPECT_EQ(*written, clipboard->Content(ClipboardFormat::Image));
  auto stored = platform::DecodePNG(clipboard->Content(ClipboardFormat::Image));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->width, 2);
  EXPECT_EQ(stored->rgba[0], 255);
  // Three writes share one set-up.
  EXPECT_EQ(clipboard->Inits(), 1);
  const auto lines = log.Messages();
  // One line for the set-up and one for each of the three writes.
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
  // A failed set-up is not remembered as done, so each of the two calls tried again.
  EXPECT_EQ(clipboard->Inits(), 2);
}

}  // namespace
}  // namespace dravonik::clipboard
