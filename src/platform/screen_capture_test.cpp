/*
 * Checks the result codes of the screen capture functions and the pixels they deliver, using a
 * ScreenPicture whose colours are known as the reference. A typical test puts the picture up,
 * opens a record with an Init function, sizes a buffer from SizeOf, captures into it, compares and
 * closes the record. The native back ends fill a buffer with the whole screen as B, G, R, A, while
 * CaptureScreenRect delivers a rectangle as R, G, B, A, hence the two comparison helpers. The
 * Linux tests find their X server through DISPLAY. The Windows tests use the current desktop and
 * poll until the window is visible.
 */
#include "platform/screen_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/handles.h"
#include "tests/support/screen_picture.h"
#include "tests/support/wine.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "tests/support/xvfb.h"
#endif

namespace dravonik::platform {
namespace {

std::vector<std::uint8_t> frameBuffer(CaptureSize size) {
  // Four bytes per pixel, so 1280x1024 needs 5,242,880 bytes. The factors are widened before
  // multiplying so that a large screen cannot overflow int.
  return std::vector<std::uint8_t>(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 4);
}

// The picture's colours at a few points inside its window (corners, edges and each rectangle), as seen in a native
// B, G, R, A buffer; the alpha byte must be 255.
void expectPictureInBGRA(const ScreenPicture& picture, const std::vector<std::uint8_t>& buffer, int width) {
  const FilledRect& w = picture.Area();
  // Offsets 59,49 and 60,50 are the last pixel of the first rectangle and the first of the second;
  // 179,109 is the last of the second (60+120-1, 50+60-1). A picture shifted by a single pixel
  // therefore fails. The points fit testRects() and have to change with it.
  for (auto [x, y] : {std::pair{w.x, w.y},
                      {w.x + w.width - 1, w.y + w.height - 1},
                      {w.x + 15, w.y + 15},
                      {w.x + 59, w.y + 49},
                      {w.x + 60, w.y + 50},
                      {w.x + 120, w.y + 80},
                      {w.x + 179, w.y + 109}}) {
    // Rows follow each other without padding: on a 1280 pixel wide screen the point 100,80 starts
    // at byte (80*1280+100)*4 = 410000.
    const std::uint8_t* p = buffer.data() + (static_cast<size_t>(y) * width + x) * 4;
    const Colour c = picture.At(x, y);
    EXPECT_EQ(p[0], c.b) << x << "," << y;
    EXPECT_EQ(p[1], c.g) << x << "," << y;
    EXPECT_EQ(p[2], c.r) << x << "," << y;
    EXPECT_EQ(p[3], 255) << x << "," << y;
  }
}

void expectPictureInRGBA(const ScreenPicture& picture, const std::vector<std::uint8_t>& rgba, int originX, int originY,
                         int width, int height) {
  // The buffer holds just the rectangle, so its pixel 0,0 is the screen's originX,originY. Every
  // third row and column is enough: 190x120 gives 64*40 = 2560 points. ASSERT ends this helper at
  // the first mismatch instead of printing thousands, but the calling test carries on.
  for (int y = 0; y < height; y += 3) {
    for (int x = 0; x < width; x += 3) {
      const std::uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      const Colour c = picture.At(originX + x, originY + y);
      ASSERT_EQ(p[0], c.r) << x << "," << y;
      ASSERT_EQ(p[1], c.g) << x << "," << y;
      ASSERT_EQ(p[2], c.b) << x << "," << y;
      ASSERT_EQ(p[3], 255) << x << "," << y;
    }
  }
}

// A window with three colours: the background and two rectangles.
FilledRect testWindow() { return {100, 80, 300, 200, {200, 30, 60}}; }
// Positions are relative to the window. The first rectangle covers 10..59 by 10..49 and the second
// starts at 60,50, so they meet only at a corner and do not overlap.
std::vector<FilledRect> testRects() { return {{10, 10, 50, 40, {20, 220, 40}}, {60, 50, 120, 60, {30, 60, 250}}}; }

struct OutcomeCase {
  int code;
  CaptureOutcome outcome;
};

// BackEnd has to offer a static Outcome(int) and a printable kName. No record is opened, so this
// needs no display.
template <typename BackEnd>
void expectOutcomes(std::initializer_list<OutcomeCase> cases) {
  for (const OutcomeCase& c : cases) {
    EXPECT_EQ(BackEnd::Outcome(c.code), c.outcome) << BackEnd::kName << " code " << c.code;
  }
}

// Each back end's result codes as the outcomes that the capturer and the streaming loop act on: a frame, nothing new,
// a record that has to be replaced, or a wrong call. A code that a back end does not have counts as a failed record.
TEST(CaptureOutcomes, ResultCodesOfEachBackEnd) {
  using enum CaptureOutcome;
#ifdef _WIN32
  // 7 stands for a code outside the back end's own set and must lead to a rebuild, not to an
  // endless retry on the same record.
  expectOutcomes<DXGIBackEnd>({{0, Frame},
                               {1, NoNewFrame},
                               {-1, Failed},
                               {-2, RebuildNeeded},
                               {-3, RebuildNeeded},
                               {-4, RebuildNeeded},
                               {-5, Failed},
                               {7, RebuildNeeded}});
  // GDI has no code for an unchanged screen, so 1 counts as unknown here, although it means
  // NoNewFrame for DXGI.
  expectOutcomes<GDIBackEnd>(
      {{0, Frame}, {-1, Failed}, {-2, Failed}, {-3, RebuildNeeded}, {-4, RebuildNeeded}, {1, RebuildNeeded}});
#else
  // The numbers are private to each back end: -2 asks for a rebuild here, where it reports a lost
  // server, but is a plain failure for PlainImageBackEnd, where it reports a short buffer.
  expectOutcomes<SharedMemoryBackEnd>(
      {{0, Frame}, {1, NoNewFrame}, {-1, Failed}, {-2, RebuildNeeded}, {-5, Failed}, {7, RebuildNeeded}});
  expectOutcomes<PlainImageBackEnd>({{0, Frame}, {-1, Failed}, {-2, Failed}, {-3, RebuildNeeded}, {1, RebuildNeeded}});
#endif
}

#ifndef _WIN32

using X11Capture = TestDisplayTest;

TEST_F(X11Capture, BothBackEndsCopyTheScreenAsBGRA) {
  ScreenPicture picture(testWindow(), testRects(), display_);
  XShmCaptureState* shm = InitXShm();
  XImageCaptureState* plain = InitXImage();
  ASSERT_NE(shm, nullptr);
  ASSERT_NE(plain, nullptr);
  const CaptureSize size = SizeOf(shm);
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 1024);
  EXPECT_EQ(SizeOf(plain).width, 1280);

  auto buffer = frameBuffer(size);
  const auto length = static_cast<std::int32_t>(buffer.size());
  ASSERT_EQ(CaptureXShm(shm, buffer.data(), length), 0);
  expectPictureInBGRA(picture, buffer, size.width);
  // Wiped so that the second comparison cannot pass on pixels left by the first back end.
  std::fill(buffer.begin(), buffer.end(), 0);
  ASSERT_EQ(CaptureXImage(plain, buffer.data(), length), 0);
  expectPictureInBGRA(picture, buffer, size.width);

  // Null record or buffer, one byte short.
  EXPECT_EQ(CaptureXShm(nullptr, buffer.data(), length), -1);
  EXPECT_EQ(CaptureXShm(shm, nullptr, length), -1);
  EXPECT_EQ(CaptureXShm(shm, buffer.data(), length - 1), -5);
  EXPECT_EQ(CaptureXImage(nullptr, buffer.data(), length), -1);
  EXPECT_EQ(CaptureXImage(plain, nullptr, length), -1);
  // The same mistake that CaptureXShm reports as -5.
  EXPECT_EQ(CaptureXImage(plain, buffer.data(), length - 1), -2);
  CloseXShm(shm);
  CloseXImage(plain);
  CloseXShm(nullptr);
  CloseXImage(nullptr);
}

// The MIT-SHM back end copies only when something on the screen changed since its last frame.
TEST_F(X11Capture, UnchangedScreenIsNoNewFrame) {
  XShmCaptureState* shm = InitXShm();
  ASSERT_NE(shm, nullptr);
  auto buffer = frameBuffer(SizeOf(shm));
  const auto length = static_cast<std::int32_t>(buffer.size());
  // The first capture of a new record has to deliver a frame, even though nothing has changed on
  // the screen.
  ASSERT_EQ(CaptureXShm(shm, buffer.data(), length), 0);
  // A marker value: if the next call copied anything despite returning 1, the first byte would
  // show it.
  std::fill(buffer.begin(), buffer.end(), 7);
  EXPECT_EQ(CaptureXShm(shm, buffer.data(), length), 1);
  EXPECT_EQ(buffer[0], 7);  // untouched
  {
    // The inner scope makes two changes, the window appearing here and disappearing at the closing
    // brace. Each must yield exactly one new frame.
    ScreenPicture picture(testWindow(), testRects(), display_);
    ASSERT_EQ(CaptureXShm(shm, buffer.data(), length), 0);
    expectPictureInBGRA(picture, buffer, SizeOf(shm).width);
    EXPECT_EQ(CaptureXShm(shm, buffer.data(), length), 1);
  }
  EXPECT_EQ(CaptureXShm(shm, buffer.data(), length), 0);  // the window went away
  CloseXShm(shm);
}

// A server that goes away under open records: captures report failure codes, the process lives on.
TEST_F(X11Capture, LostServerGivesFailureCodes) {
  // A server of its own, so that stopping it leaves the fixture's display alone. DISPLAY has to be
  // switched before the Init calls, which take no display argument.
  Xvfb server("640x480x24");
  ScopedEnv display("DISPLAY", server.Display());
  XShmCaptureState* shm = InitXShm();
  XImageCaptureState* plain = InitXImage();
  ASSERT_NE(shm, nullptr);
  ASSERT_NE(plain, nullptr);
  auto buffer = frameBuffer(SizeOf(shm));
  const auto length = static_cast<std::int32_t>(buffer.size());
  // One good capture from each record first, so that the failures below can only come from the
  // stopped server.
  ASSERT_EQ(CaptureXShm(shm, buffer.data(), length), 0);
  ASSERT_EQ(CaptureXImage(plain, buffer.data(), length), 0);
  server.Stop();
  // The second round checks that a record whose connection is already known to be lost still
  // returns its code. Both codes map to RebuildNeeded.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(CaptureXShm(shm, buffer.data(), length), -2);
    EXPECT_EQ(CaptureXImage(plain, buffer.data(), length), -3);
  }
  // Closing must also work when the server can no longer answer. DISPLAY still names the stopped
  // server afterwards, so a new record cannot be opened.
  CloseXShm(shm);
  CloseXImage(plain);
  EXPECT_EQ(InitXShm(), nullptr);
}

TEST_F(X11Capture, NoDisplay) {
  ScopedEnv none("DISPLAY", "");
  EXPECT_EQ(InitXShm(), nullptr);
  EXPECT_EQ(InitXImage(), nullptr);
  EXPECT_EQ(NumActiveDisplays(), 0);
  const auto bounds = GetDisplayBounds(0);
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().text(), "cannot open display \"\"");
  std::uint8_t pixel[4];
  EXPECT_FALSE(CaptureScreenRect(0, 0, 1, 1, pixel));
}

TEST_F(X11Capture, ScreenshotFacility) {
  ScreenPicture picture(testWindow(), testRects(), display_);
  EXPECT_EQ(NumActiveDisplays(), 1);
  const auto bounds = GetDisplayBounds(0);
  ASSERT_TRUE(bounds) << bounds.error().text();
  EXPECT_EQ(bounds->minX, 0);
  EXPECT_EQ(bounds->minY, 0);
  // The maximum is exclusive: the last column of the screen is 1279.
  EXPECT_EQ(bounds->maxX, 1280);
  EXPECT_EQ(bounds->maxY, 1024);
  const auto missing = GetDisplayBounds(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "display 1 not found (1 active)");

  const FilledRect w = picture.Area();
  std::vector<std::uint8_t> rgba(static_cast<size_t>(190) * 120 * 4);
  // The odd offset of 5,3 exposes a capture that ignores its origin. The rectangle ends at 194,122
  // inside the window, so it takes in both coloured rectangles and no foreign pixels.
  ASSERT_TRUE(CaptureScreenRect(w.x + 5, w.y + 3, 190, 120, rgba.data()));
  expectPictureInRGBA(picture, rgba, w.x + 5, w.y + 3, 190, 120);

  // Beyond the screen's edge: the server's error comes back as an error.
  const auto outside = CaptureScreenRect(1250, 0, 100, 10, rgba.data());
  // Columns 1250 to 1349 were requested from a screen that ends at 1279.
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().text().starts_with("XGetImage failed: BadMatch")) << outside.error().text();
}

// A 16-bit server: the native back ends decline it, the screenshot facility converts its pixels.
TEST_F(X11Capture, OtherPixelFormatsOnlyThroughTheScreenshotFacility) {
  Xvfb server("640x480x16");
  ScopedEnv display("DISPLAY", server.Display());
  EXPECT_EQ(InitXShm(), nullptr);
  EXPECT_EQ(InitXImage(), nullptr);
  // Each channel is either 0 or 255, values that survive the five or six bits a 16-bit pixel has
  // per channel. An in-between value such as 200 would come back rounded and fail the exact
  // comparison.
  ScreenPicture picture({20, 20, 100, 60, {255, 255, 255}},
                        {{0, 0, 30, 30, {255, 0, 0}}, {30, 0, 30, 30, {0, 255, 0}}, {60, 0, 30, 30, {0, 0, 255}}},
                        server.Display());
  std::vector<std::uint8_t> rgba(static_cast<size_t>(100) * 60 * 4);
  ASSERT_TRUE(CaptureScreenRect(20, 20, 100, 60, rgba.data()));
  expectPictureInRGBA(picture, rgba, 20, 20, 100, 60);
}

#else  // _WIN32

// Captures until the check passes (a new window shows up on the screen a little later), at most 10 s.
template <typename Capture, typename Check>
void captureUntil(Capture capture, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Captures at least once. Running out of time is not reported, so the caller has to assert on
  // the result afterwards.
  while (!check(capture()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(WindowsCapture, CloseAcceptsNull) {
  CloseDXGI(nullptr);
  CloseGDI(nullptr);
  EXPECT_EQ(CaptureDXGI(nullptr, nullptr, 0), -1);
}

TEST(WindowsCapture, DuplicationIsMissingUnderWine) {
  // Elsewhere InitDXGI may well succeed, so the expectation of null holds only under Wine.
  if (!RunningUnderWine()) GTEST_SKIP() << "DXGI desktop duplication works on real Windows";
  EXPECT_EQ(InitDXGI(), nullptr);
}

TEST(WindowsCapture, GDICopiesTheScreenAsBGRA) {
  ScreenPicture picture(testWindow(), testRects());
  GDICaptureState* gdi = InitGDI();
  ASSERT_NE(gdi, nullptr);
  const CaptureSize size = SizeOf(gdi);
  EXPECT_EQ(size.width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(size.height, GetSystemMetrics(SM_CYSCREEN));
  auto buffer = frameBuffer(size);
  const auto length = static_cast<std::int32_t>(buffer.size());
  const FilledRect w = picture.Area();
  // A point inside the second rectangle, whose colour differs from the window's background, so the
  // wait does not end on a window that is still without its rectangles.
  const Colour inner = picture.At(w.x + 120, w.y + 80);
  captureUntil([&] { return CaptureGDI(gdi, buffer.data(), length); },
               [&](int code) {
                 const std::uint8_t* p = buffer.data() + (static_cast<size_t>(w.y + 80) * size.width + w.x + 120) * 4;
                 // The alpha byte is left out because GDI does not set it, and the wait would
                 // otherwise run to its deadline.
                 return code == 0 && p[0] == inner.b && p[1] == inner.g && p[2] == inner.r;
               });
  ASSERT_EQ(CaptureGDI(gdi, buffer.data(), length), 0);
  // GDI leaves the fourth byte as the bitmap holds it; the capturer makes it opaque.
  for (size_t i = 3; i < buffer.size(); i += 4) buffer[i] = 255;
  expectPictureInBGRA(picture, buffer, size.width);

  EXPECT_EQ(CaptureGDI(nullptr, buffer.data(), length), -1);
  EXPECT_EQ(CaptureGDI(gdi, nullptr, length), -1);
  EXPECT_EQ(CaptureGDI(gdi, buffer.data(), length - 1), -2);

  // Every capture re-attaches to the input desktop; the replaced handles are closed.
  const HandleGrowth handles;
  // A single handle leaked per capture would add 50, well past the tolerance of 10 that leaves
  // room for unrelated handles.
  for (int i = 0; i < 50; i++) ASSERT_EQ(CaptureGDI(gdi, buffer.data(), length), 0);
  EXPECT_FALSE(handles.Grew(10));
  CloseGDI(gdi);
}

TEST(WindowsCapture, ScreenshotFacility) {
  ScreenPicture picture(testWindow(), testRects());
  EXPECT_GE(NumActiveDisplays(), 1);
  const auto bounds = GetDisplayBounds(0);
  ASSERT_TRUE(bounds) << bounds.error().text();
  EXPECT_EQ(bounds->minX, 0);
  EXPECT_EQ(bounds->minY, 0);
  EXPECT_EQ(bounds->maxX, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(bounds->maxY, GetSystemMetrics(SM_CYSCREEN));
  // Indexes start at 0, so the count itself is the first one without a display. The number of
  // monitors varies between machines, hence no fixed value.
  EXPECT_FALSE(GetDisplayBounds(NumActiveDisplays()));

  const FilledRect w = picture.Area();
  std::vector<std::uint8_t> rgba(static_cast<size_t>(190) * 120 * 4);
  const Colour inner = picture.At(w.x + 120, w.y + 80);
  captureUntil([&] { return CaptureScreenRect(w.x + 5, w.y + 3, 190, 120, rgba.data()).has_value(); },
               [&](bool ok) {
                 // The window's point 120,80 lies at 115,77 in a rectangle that starts at 5,3,
                 // which is byte (77*190+115)*4 = 58980.
                 const std::uint8_t* p = rgba.data() + (static_cast<size_t>(77) * 190 + 115) * 4;
                 return ok && p[0] == inner.r && p[1] == inner.g && p[2] == inner.b;
               });
  // Unlike in the GDI test, alpha is not patched first: CaptureScreenRect has to deliver 255
  // itself.
  expectPictureInRGBA(picture, rgba, w.x + 5, w.y + 3, 190, 120);
}

#endif

}  // namespace
}  // namespace dravonik::platform
