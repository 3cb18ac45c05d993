#include "screen/capturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "screen/jpeg.h"
#include "tests/fakes/scripted_capture_back_end.h"
#include "tests/support/environment.h"
#include "tests/support/jpeg_decode.h"
#include "tests/support/log_capture.h"
#include "tests/support/screen_picture.h"
#include "tests/support/wine.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "tests/support/xvfb.h"
#endif

namespace dravonik::screen {
namespace {

RGBAImage gradient(int width, int height) {
  RGBAImage image(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = image.PixelAt(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = 90;
      p[3] = 255;
    }
  }
  return image;
}

TEST(EncodeRGBAToJPEG, ScaleIsClampedAndTheSizeTruncated) {
  struct Case {
    int width, height;
    double scale;
    int encodedWidth, encodedHeight;
  };
  for (const Case& c :
       {Case{1920, 1080, 0.1, 480, 270}, Case{1920, 1080, 1.7, 1920, 1080}, Case{1366, 768, 0.5, 683, 384},
        Case{1366, 768, 0.333, 454, 255}, Case{1366, 768, 0.999, 1364, 767}, Case{640, 480, 0.25, 160, 120}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.scale);
    const RGBAImage frame = gradient(c.width, c.height);
    const auto jpeg = Capturer::EncodeRGBAToJPEG(frame, 65, c.scale);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    EXPECT_EQ(jpeg->width, c.encodedWidth);
    EXPECT_EQ(jpeg->height, c.encodedHeight);
    EXPECT_TRUE(IsBaselineJPEG(jpeg->data));
    const auto decoded = DecodeJPEG(jpeg->data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.encodedWidth);
    EXPECT_EQ(decoded->height, c.encodedHeight);
    // The picture is the same at every scale: the middle keeps its colour.
    const std::uint8_t* middle = decoded->At(c.encodedWidth / 2, c.encodedHeight / 2);
    EXPECT_NEAR(middle[0], 127, 8);
    EXPECT_NEAR(middle[1], 127, 8);
    EXPECT_NEAR(middle[2], 90, 8);
    if (c.scale >= 1.0) {
      EXPECT_EQ(jpeg->data, *EncodeJPEG(frame, 65));  // encoded as it is, no resize
    }
  }
}

TEST(EncodeRGBAToJPEG, EncoderFailureIsWrapped) {
  const auto jpeg = Capturer::EncodeRGBAToJPEG(RGBAImage(), 65, 1.0);
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().text().starts_with("failed to encode JPEG: ")) << jpeg.error().text();
}

// R, G, B, A of a pixel, whatever the frame's order.
std::vector<int> pixelAt(const RGBAImage& frame, int x, int y) {
  const auto colour = frame.ColourAt(x, y);
  return {colour[0], colour[1], colour[2], colour[3]};
}

// What a native back end's result codes come to. A back end that can report "no new frame" hands out its last frame
// again, but before its first one that is a failure only a new record mends. Failures carry the back end's name and
// code. Frames keep the back end's B, G, R, A order (read as colours they are the same); the fallback's are opaque.
TEST(NativeCapturer, OutcomesOfABackEnd) {
  using Preferred = ScriptedCaptureBackEnd<>;
  Preferred::State state{{1, 0, 1, -2, -1, 1, 0}};
  {
    NativeCapturer<Preferred> capturer(&state, 3, 2);
    const auto first = capturer.CaptureRGBA();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().outcome, CaptureOutcome::RebuildNeeded);
    EXPECT_EQ(first.error().error.text(), "scripted capture failed: error 1");

    const auto frame = capturer.CaptureRGBA();
    ASSERT_TRUE(frame) << frame.error().error.text();
    EXPECT_EQ((*frame)->Rect(), (Rectangle{{0, 0}, {3, 2}}));
    EXPECT_EQ((*frame)->Order(), PixelOrder::BGRA);
    EXPECT_EQ(std::vector<int>((*frame)->PixelAt(0, 0), (*frame)->PixelAt(0, 0) + 4),
              (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(pixelAt(**frame, 0, 0), (std::vector<int>{30, 20, 10, 40}));
    EXPECT_EQ(pixelAt(**frame, 2, 1), (std::vector<int>{30, 20, 10, 40}));
    const auto unchanged = capturer.CaptureRGBA();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->get(), frame->get());

    for (const auto& [outcome, text] : {std::pair{CaptureOutcome::RebuildNeeded, "scripted capture failed: error -2"},
                                        std::pair{CaptureOutcome::Failed, "scripted capture failed: error -1"}}) {
      const auto failed = capturer.CaptureRGBA();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().outcome, outcome);
      EXPECT_EQ(failed.error().error.text(), text);
    }
    EXPECT_EQ(capturer.CaptureRGBA()->get(), frame->get());  // failures keep the last frame
    const auto next = capturer.CaptureRGBA();
    ASSERT_TRUE(next);
    EXPECT_NE(next->get(), frame->get());
    capturer.Close();
    capturer.Close();
  }
  EXPECT_EQ(state.closed, 1);

  using Fallback = ScriptedCaptureBackEnd<true>;
  Fallback::State opaque{{0}};
  NativeCapturer<Fallback> fallback(&opaque, 3, 2);
  const auto frame = fallback.CaptureRGBA();
  ASSERT_TRUE(frame) << frame.error().error.text();
  EXPECT_EQ(pixelAt(**frame, 2, 1), (std::vector<int>{30, 20, 10, 255}));
}

// Frame storage comes back once nobody holds the frame, and only then; frames may outlive their pool.
TEST(FramePool, ReusesStorageNoLongerHeld) {
  auto pool = FramePool::New();
  auto first = pool->Take(4, 2, PixelOrder::BGRA);
  const RGBAImage* storage = first.get();
  const auto held = pool->Take(4, 2, PixelOrder::BGRA);
  EXPECT_NE(held.get(), storage);
  first.reset();
  const auto reused = pool->Take(4, 2, PixelOrder::BGRA);
  EXPECT_EQ(reused.get(), storage);
  const auto otherSize = pool->Take(3, 2, PixelOrder::BGRA);
  EXPECT_EQ(otherSize->Rect(), (Rectangle{{0, 0}, {3, 2}}));
  const auto otherOrder = pool->Take(4, 2, PixelOrder::RGBA);
  EXPECT_EQ(otherOrder->Order(), PixelOrder::RGBA);
  pool.reset();  // the frames still held are freed on their own
}

FilledRect testWindow() { return {200, 150, 240, 160, {250, 120, 10}}; }
std::vector<FilledRect> testRects() { return {{20, 20, 60, 60, {10, 40, 230}}}; }

// The frame shows the picture, colours in R, G, B order, every pixel opaque.
::testing::AssertionResult showsPicture(const RGBAImage& frame, const ScreenPicture& picture) {
  const FilledRect& w = picture.Area();
  for (int y = w.y; y < w.y + w.height; y += 7) {
    for (int x = w.x; x < w.x + w.width; x += 7) {
      const auto p = frame.ColourAt(x, y);
      const Colour c = picture.At(x, y);
      if (p[0] != c.r || p[1] != c.g || p[2] != c.b || p[3] != 255) {
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1])
                                             << "," << int(p[2]) << "," << int(p[3]);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

#ifndef _WIN32

using X11Capturer = TestDisplayTest;

TEST_F(X11Capturer, PreferredBackEnd) {
  ScreenPicture picture(testWindow(), testRects(), display_);
  LogCapture log;
  auto capturer = NewCapturerWithMode(false);
  ASSERT_TRUE(capturer) << capturer.error().text();
  EXPECT_EQ(log.Text(), "✅ Shared-memory capturer ready: 1280x1024");
  EXPECT_FALSE((*capturer)->IsGDIMode());
  EXPECT_EQ((*capturer)->GetBounds(), (Rectangle{{0, 0}, {1280, 1024}}));
  EXPECT_EQ((*capturer)->GetResolution(), (Resolution{1280, 1024}));
  const auto frame = (*capturer)->CaptureRGBA();
  ASSERT_TRUE(frame) << frame.error().error.text();
  ASSERT_EQ((*frame)->Rect(), (Rectangle{{0, 0}, {1280, 1024}}));
  EXPECT_TRUE(showsPicture(**frame, picture));
}

// While the screen stands still the preferred back end hands out the very same image again; a change brings a new
// one. The fallback copies every time.
TEST_F(X11Capturer, StillScreenGivesTheSameImage) {
  auto preferred = NewCapturerWithMode(false);
  auto forced = NewCapturerWithMode(true);
  ASSERT_TRUE(preferred && forced);
  const auto first = (*preferred)->CaptureRGBA();
  const auto again = (*preferred)->CaptureRGBA();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  const auto gdiFirst = (*forced)->CaptureRGBA();
  const auto gdiAgain = (*forced)->CaptureRGBA();
  ASSERT_TRUE(gdiFirst && gdiAgain);
  EXPECT_NE(gdiFirst->get(), gdiAgain->get());

  ScreenPicture picture(testWindow(), testRects(), display_);
  const auto changed = (*preferred)->CaptureRGBA();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), first->get());
  EXPECT_TRUE(showsPicture(**changed, picture));
}

TEST_F(X11Capturer, ForcedFallback) {
  ScreenPicture picture(testWindow(), testRects(), display_);
  LogCapture log;
  auto capturer = NewCapturerWithMode(true);
  ASSERT_TRUE(capturer) << capturer.error().text();
  EXPECT_EQ(log.Text(),
            "🔧 Initializing plain-image capturer for Session 0...\n✅ Plain-image capturer ready: 1280x1024");
  EXPECT_TRUE((*capturer)->IsGDIMode());
  EXPECT_EQ((*capturer)->GetResolution(), (Resolution{1280, 1024}));
  const auto frame = (*capturer)->CaptureRGBA();
  ASSERT_TRUE(frame) << frame.error().error.text();
  EXPECT_TRUE(showsPicture(**frame, picture));
}

TEST_F(X11Capturer, NothingToCapture) {
  ScopedEnv none("DISPLAY", "");
  {
    LogCapture log;
    const auto capturer = NewCapturerWithMode(false);
    ASSERT_FALSE(capturer);
    EXPECT_EQ(capturer.error().text(),
              "no active displays found (shared-memory, plain-image, and screenshot all failed)");
    EXPECT_EQ(
        log.Text(),
        "⚠️  Shared-memory not available: failed to initialize shared-memory capture, trying plain-image...\n"
        "⚠️  Plain-image not available: failed to initialize plain-image capture, trying screenshot library...");
  }
  LogCapture log;
  const auto forced = NewCapturerWithMode(true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().text(),
            "failed to initialize plain-image capturer: failed to initialize plain-image capture");
  EXPECT_EQ(log.Text(), "🔧 Initializing plain-image capturer for Session 0...");
}

// A server the native back ends decline: the capturer starts on the screenshot facility and moves to a native back
// end on its first successful rebuild.
TEST_F(X11Capturer, ScreenshotStateThenNativeAfterRebuild) {
  Xvfb server("640x480x16");
  std::shared_ptr<Capturer> capturer;
  {
    ScopedEnv other("DISPLAY", server.Display());
    ScreenPicture picture({100, 100, 200, 100, {255, 255, 255}}, {{10, 10, 50, 50, {0, 0, 255}}}, server.Display());
    LogCapture log;
    auto made = NewCapturerWithMode(false);
    ASSERT_TRUE(made) << made.error().text();
    capturer = *made;
    EXPECT_EQ(
        log.Text(),
        "⚠️  Shared-memory not available: failed to initialize shared-memory capture, trying plain-image...\n"
        "⚠️  Plain-image not available: failed to initialize plain-image capture, trying screenshot library...\n"
        "✅ Screenshot library capturer ready: 640x480");
    EXPECT_FALSE(capturer->IsGDIMode());
    EXPECT_EQ(capturer->GetResolution(), (Resolution{640, 480}));
    const auto frame = capturer->CaptureRGBA();
    ASSERT_TRUE(frame) << frame.error().error.text();
    EXPECT_EQ((*frame)->Rect(), (Rectangle{{0, 0}, {640, 480}}));
    EXPECT_TRUE(showsPicture(**frame, picture));
  }
  LogCapture log;
  ASSERT_TRUE(capturer->Reinitialize(false));
  EXPECT_EQ(log.Text(), "✅ Reinitialized shared-memory capturer: 1280x1024");
  EXPECT_FALSE(capturer->IsGDIMode());
  EXPECT_EQ(capturer->GetResolution(), (Resolution{1280, 1024}));
  const auto frame = capturer->CaptureRGBA();
  ASSERT_TRUE(frame) << frame.error().error.text();
  EXPECT_EQ((*frame)->Width(), 1280);
}

// Rebuilds that fail leave no native back end: bounds and mode stay, captures go to the screenshot facility (and fail
// while it cannot reach the display either). A later rebuild brings a native back end back.
TEST_F(X11Capturer, FailedRebuildsFallBackToTheScreenshotFacility) {
  ScreenPicture picture(testWindow(), testRects(), display_);
  auto made = NewCapturerWithMode(true);
  ASSERT_TRUE(made) << made.error().text();
  const std::shared_ptr<Capturer> capturer = *made;
  {
    ScopedEnv none("DISPLAY", "");
    LogCapture log;
    const auto forced = capturer->Reinitialize(true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().text(),
              "failed to reinitialize plain-image capturer: failed to initialize plain-image capture");
    const auto any = capturer->Reinitialize(false);
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().text(), "failed to reinitialize any capturer: failed to initialize plain-image capture");
    EXPECT_EQ(log.Text(), "");
    EXPECT_TRUE(capturer->IsGDIMode());
    EXPECT_EQ(capturer->GetResolution(), (Resolution{1280, 1024}));
    const auto frame = capturer->CaptureRGBA();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().outcome, CaptureOutcome::Failed);
    EXPECT_EQ(frame.error().error.text(), "failed to capture screen: cannot open display \"\"");
  }
  const auto frame = capturer->CaptureRGBA();  // the screenshot facility reaches the display again
  ASSERT_TRUE(frame) << frame.error().error.text();
  EXPECT_EQ((*frame)->Rect(), (Rectangle{{0, 0}, {1280, 1024}}));
  EXPECT_TRUE(showsPicture(**frame, picture));

  LogCapture log;
  ASSERT_TRUE(capturer->Reinitialize(false));
  ASSERT_TRUE(capturer->Reinitialize(true));
  EXPECT_EQ(log.Text(),
            "✅ Reinitialized shared-memory capturer: 1280x1024\n✅ Reinitialized plain-image capturer: 1280x1024");
  EXPECT_TRUE(capturer->IsGDIMode());
}

// The screen changes under a capturer (here its server goes away and another one, of another size, takes over):
// captures fail with the native code until a rebuild picks up the new screen.
TEST_F(X11Capturer, RebuildAfterTheScreenChanged) {
  auto first = std::make_unique<Xvfb>("1024x768x24");
  Xvfb second("800x600x24");
  ScopedEnv display("DISPLAY", first->Display());
  auto preferred = NewCapturerWithMode(false);
  auto forced = NewCapturerWithMode(true);
  ASSERT_TRUE(preferred && forced);
  ASSERT_TRUE((*preferred)->CaptureRGBA());
  first.reset();

  const auto lost = (*preferred)->CaptureRGBA();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().outcome, CaptureOutcome::RebuildNeeded);
  EXPECT_EQ(lost.error().error.text(), "shared-memory capture failed: error -2");
  const auto lostFallback = (*forced)->CaptureRGBA();
  ASSERT_FALSE(lostFallback);
  EXPECT_EQ(lostFallback.error().outcome, CaptureOutcome::RebuildNeeded);
  EXPECT_EQ(lostFallback.error().error.text(), "plain-image capture failed: error -3");

  ScopedEnv next("DISPLAY", second.Display());
  LogCapture log;
  ASSERT_TRUE((*preferred)->Reinitialize(false));
  EXPECT_EQ(log.Text(), "✅ Reinitialized shared-memory capturer: 800x600");
  EXPECT_EQ((*preferred)->GetResolution(), (Resolution{800, 600}));
  const auto frame = (*preferred)->CaptureRGBA();
  ASSERT_TRUE(frame) << frame.error().error.text();
  EXPECT_EQ((*frame)->Rect(), (Rectangle{{0, 0}, {800, 600}}));
}

// The desktop watcher rebuilds while the streaming thread captures: the lock keeps every capture whole.
TEST_F(X11Capturer, CaptureAndRebuildFromTwoThreads) {
  auto made = NewCapturerWithMode(false);
  ASSERT_TRUE(made) << made.error().text();
  const std::shared_ptr<Capturer> capturer = *made;
  std::thread streaming([&] {
    for (int i = 0; i < 20; i++) {
      const auto frame = capturer->CaptureRGBA();
      if (!frame) ADD_FAILURE() << frame.error().error.text();
      if (frame && (*frame)->Width() != capturer->GetResolution().width) ADD_FAILURE() << "frame of another size";
    }
  });
  for (int i = 0; i < 10; i++) {
    if (auto rebuilt = capturer->Reinitialize(i % 2 == 0); !rebuilt) ADD_FAILURE() << rebuilt.error().text();
    capturer->IsGDIMode();
  }
  streaming.join();
}

#else  // _WIN32

// Under Wine DXGI duplication is missing, so the preferred path ends in GDI, which shows real windows.
TEST(WindowsCapturer, FallsBackToGDIUnderWine) {
  if (!RunningUnderWine()) GTEST_SKIP() << "DXGI desktop duplication works on real Windows";
  ScreenPicture picture(testWindow(), testRects());
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::shared_ptr<Capturer> capturer;
  {
    LogCapture log;
    auto made = NewCapturerWithMode(false);
    ASSERT_TRUE(made) << made.error().text();
    capturer = *made;
    EXPECT_EQ(log.Text(),
              "⚠️  DXGI not available: failed to initialize DXGI capture, trying GDI...\n"
              "✅ GDI capturer ready: " +
                  size);
  }
  EXPECT_TRUE(capturer->IsGDIMode());
  EXPECT_EQ(capturer->GetResolution(), (Resolution{width, height}));

  // Captured on a thread of its own, as the streaming loop does (GDI attaches the capturing thread to the input
  // desktop).
  std::thread streaming([&] {
    ::testing::AssertionResult shown = ::testing::AssertionFailure();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      const auto frame = capturer->CaptureRGBA();
      ASSERT_TRUE(frame) << frame.error().error.text();
      shown = showsPicture(**frame, picture);
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(shown);
  });
  streaming.join();

  LogCapture log;
  ASSERT_TRUE(capturer->Reinitialize(false));
  EXPECT_TRUE(capturer->IsGDIMode());
  ASSERT_TRUE(capturer->Reinitialize(true));
  EXPECT_EQ(log.Text(), "✅ Reinitialized GDI capturer (fallback): " + size + "\n✅ Reinitialized GDI capturer: " + size);
}

#endif

}  // namespace
}  // namespace dravonik::screen
