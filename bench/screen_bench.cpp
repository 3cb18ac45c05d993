// The screen path of one streaming tick on a 1920 x 1080 screen, each against the cost it is measured by:
// - a changed frame: capture + dirty-tile detection + JPEG at quality 65 + cutting it into channel messages, against
//   TurboJPEG encoding the same frame alone (goal: at most 1.25 times);
// - an unchanged tick: capture + detection of an unchanged frame, against one memcpy of the frame (goal: at most 1.5
//   times).
// With DISPLAY set (ctest runs this on a 1920x1080 Xvfb) frames come from the real capturer on that screen, showing a
// desktop-like picture that the benchmark draws and changes; without it they are synthetic frames and the capture step
// is left out. Each benchmark times both sides in the same iterations and reports them as counters, with their ratio.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop_picture.h"
#include "screen/capturer.h"
#include "screen/dirty_regions.h"
#include "screen/jpeg.h"
#include "stream/frame_transport.h"

namespace {

using dravonik::screen::Capturer;
using dravonik::screen::DirtyRegionDetector;
using dravonik::screen::RGBAImage;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kQuality = 65;

std::vector<std::uint8_t> desktop(int variant) { return DesktopPicture(kWidth, kHeight, variant); }

// The X screen the benchmark draws on (DISPLAY), or none.
class TestScreen {
 public:
  TestScreen() {
    if (std::getenv("DISPLAY") == nullptr) return;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    if (DisplayWidth(display_, screen) != kWidth || DisplayHeight(display_, screen) != kHeight ||
        DefaultDepth(display_, screen) != 24) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~TestScreen() {
    if (display_ == nullptr) return;
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }

  bool Available() const { return display_ != nullptr; }

  // Draws part of a picture (R, G, B, A rows of the whole screen) at the same place on the screen.
  void Draw(const std::vector<std::uint8_t>& rgba, int x, int y, int width, int height) {
    std::vector<std::uint8_t> bgrx(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; row++) {
      for (int column = 0; column < width; column++) {
        const std::uint8_t* in = rgba.data() + (static_cast<size_t>(y + row) * kWidth + x + column) * 4;
        std::uint8_t* out = bgrx.data() + (static_cast<size_t>(row) * width + column) * 4;
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 0;
      }
    }
    const int screen = DefaultScreen(display_);
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(bgrx.data()),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    XPutImage(display_, DefaultRootWindow(display_), gc_, image, 0, 0, x, y, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  GC gc_{};
};

// Where frames come from: the capturer on the X screen, or synthetic frames. Two variants of the desktop picture
// differ wherever there is text; the screen shows one of them, with a 480 x 270 patch (a window's content, about 6 %
// of the screen) that may show the other.
class FrameSource {
 public:
  FrameSource() : pictures_{desktop(0), desktop(1)} {
    if (screen_.Available()) {
      dravonik::log::SetDestinations(nullptr, nullptr, dravonik::log::Precision::Seconds);  // no capturer lines
      auto capturer = dravonik::screen::NewCapturerWithMode(false);
      dravonik::log::ResetDestinations();
      if (capturer && !(*capturer)->IsGDIMode()) {
        capturer_ = *capturer;
        screen_.Draw(pictures_[0], 0, 0, kWidth, kHeight);
        return;
      }
    }
    for (int whole = 0; whole < 2; whole++) {
      for (int patch = 0; patch < 2; patch++) {
        auto frame = std::make_shared<RGBAImage>(kWidth, kHeight, RGBAImage::Uninitialized{});
        std::memcpy(frame->Data(), pictures_[whole].data(), frame->Size());
        for (int y = kPatchY; y < kPatchY + kPatchHeight; y++) {
          std::memcpy(frame->PixelAt(kPatchX, y),
                      pictures_[patch].data() + (static_cast<size_t>(y) * kWidth + kPatchX) * 4,
                      static_cast<size_t>(kPatchWidth) * 4);
        }
        synthetic_[whole][patch] = std::move(frame);
      }
    }
  }

  bool Captured() const { return capturer_ != nullptr; }
  std::string Label() const { return Captured() ? "Xvfb 1920x1080 via MIT-SHM" : "synthetic frames (no DISPLAY)"; }

  // The patch takes the other variant.
  void Change() {
    patch_ ^= 1;
    if (Captured()) screen_.Draw(pictures_[patch_], kPatchX, kPatchY, kPatchWidth, kPatchHeight);
  }
  // The whole screen takes the other variant.
  void ChangeAll() {
    whole_ ^= 1;
    patch_ = whole_;
    if (Captured()) screen_.Draw(pictures_[whole_], 0, 0, kWidth, kHeight);
  }

  std::shared_ptr<const RGBAImage> Capture() {
    if (!Captured()) return synthetic_[whole_][patch_];
    auto frame = capturer_->CaptureRGBA();
    if (!frame) {
      std::fprintf(stderr, "capture failed: %s\n", frame.error().error.text().c_str());
      std::abort();
    }
    return *frame;
  }

 private:
  static constexpr int kPatchX = 700;
  static constexpr int kPatchY = 400;
  static constexpr int kPatchWidth = 480;
  static constexpr int kPatchHeight = 270;

  TestScreen screen_;
  std::vector<std::uint8_t> pictures_[2];
  std::shared_ptr<const RGBAImage> synthetic_[2][2];
  std::shared_ptr<Capturer> capturer_;
  size_t whole_ = 0;
  size_t patch_ = 0;
};

FrameSource& source() {
  static FrameSource frames;
  return frames;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, double measured, double reference, const char* referenceName) {
  const double n = static_cast<double>(state.iterations());
  state.counters["tick_ms"] = measured / n * 1000;
  state.counters[referenceName] = reference / n * 1000;
  state.counters["ratio"] = measured / reference;
  state.SetLabel(source().Label());
}

// An open channel that takes every message and keeps none: the cost of sending is the transport's own.
class NullChannel : public dravonik::rtc::DataChannel {
 public:
  std::string Label() const override { return "video"; }
  dravonik::rtc::DataChannelState State() const override { return dravonik::rtc::DataChannelState::Open; }
  dravonik::Result<> Send(std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
  dravonik::Result<> SendText(std::string_view) override { return {}; }
  std::uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(std::uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void Close() override {}
  std::uint64_t MessagesSent() const override { return 0; }
  std::uint64_t BytesSent() const override { return 0; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)>) override {}
};

// Capture + detection + JPEG + chunking of a changed frame, against TurboJPEG on the same frame alone.
void changedFrame(benchmark::State& state, bool everything) {
  FrameSource& frames = source();
  const auto channel = std::make_shared<NullChannel>();
  dravonik::stream::FrameTransport transport([&] { return dravonik::stream::FrameChannels{channel, nullptr}; });
  DirtyRegionDetector detector;
  detector.DetectDirtyRegions(frames.Capture(), kQuality);
  double pipeline = 0;
  double jpegAlone = 0;
  double capture = 0;
  double detection = 0;
  size_t regions = 0;
  for (auto _ : state) {
    everything ? frames.ChangeAll() : frames.Change();
    const auto start = Clock::now();
    const auto frame = frames.Capture();
    const auto captured = Clock::now();
    const auto changed = detector.DetectDirtyRegions(frame, kQuality);
    const auto detected = Clock::now();
    const auto jpeg = Capturer::EncodeRGBAToJPEG(*frame, kQuality, 1.0);
    const bool sent = jpeg && transport.sendFullFrame(jpeg->data).has_value();
    const auto done = Clock::now();
    const auto alone = dravonik::screen::EncodeJPEG(*frame, kQuality);
    const auto end = Clock::now();
    if (!jpeg || !sent || !alone || changed.regions.empty()) {
      std::fprintf(stderr, "changed frame: jpeg %d, alone %d, %zu regions\n", jpeg.has_value(), alone.has_value(),
                   changed.regions.size());
      std::abort();
    }
    regions += changed.regions.size();
    capture += seconds(captured - start);
    detection += seconds(detected - captured);
    pipeline += seconds(done - start);
    jpegAlone += seconds(end - done);
    state.SetIterationTime(seconds(done - start));
  }
  report(state, pipeline, jpegAlone, "jpeg_alone_ms");
  const double n = static_cast<double>(state.iterations());
  state.counters["tiles"] = static_cast<double>(regions) / n;
  state.counters["capture_ms"] = capture / n * 1000;
  state.counters["detect_ms"] = detection / n * 1000;
}

void BM_ChangedFrame(benchmark::State& state) { changedFrame(state, false); }
BENCHMARK(BM_ChangedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChangedFrameEverything(benchmark::State& state) { changedFrame(state, true); }
BENCHMARK(BM_ChangedFrameEverything)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Capture + detection of an unchanged frame, against one memcpy of its bytes.
void BM_UnchangedTick(benchmark::State& state) {
  FrameSource& frames = source();
  DirtyRegionDetector detector;
  detector.DetectDirtyRegions(frames.Capture(), kQuality);
  std::vector<std::uint8_t> copy(static_cast<size_t>(kWidth) * kHeight * 4, 1);
  double tick = 0;
  double memcpyTime = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto frame = frames.Capture();
    const auto changed = detector.DetectDirtyRegions(frame, kQuality);
    const auto done = Clock::now();
    std::memcpy(copy.data(), frame->Data(), frame->Size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto end = Clock::now();
    if (!changed.regions.empty() || changed.fullFrame) std::abort();
    tick += seconds(done - start);
    memcpyTime += seconds(end - done);
    state.SetIterationTime(seconds(done - start));
  }
  report(state, tick, memcpyTime, "memcpy_ms");
}
BENCHMARK(BM_UnchangedTick)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The parts on their own, for profiling.
void BM_CaptureOnly(benchmark::State& state) {
  FrameSource& frames = source();
  for (auto _ : state) benchmark::DoNotOptimize(frames.Capture());
  state.SetLabel(source().Label());
}
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond);

void BM_DetectUnchanged(benchmark::State& state) {
  FrameSource& frames = source();
  const auto frame = frames.Capture();
  DirtyRegionDetector detector;
  // Two equal frames in turn: the very same frame again would be known unchanged without a look at its pixels.
  const std::shared_ptr<const RGBAImage> twins[] = {frame, std::make_shared<const RGBAImage>(frame->Clone())};
  detector.DetectDirtyRegions(frame, kQuality);
  size_t turn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detector.DetectDirtyRegions(twins[++turn % 2], kQuality));
}
BENCHMARK(BM_DetectUnchanged)->Unit(benchmark::kMillisecond);

void BM_ScaledJPEG(benchmark::State& state) {
  const auto frame = source().Capture();
  const double scale = static_cast<double>(state.range(0)) / 100.0;
  for (auto _ : state) benchmark::DoNotOptimize(Capturer::EncodeRGBAToJPEG(*frame, kQuality, scale));
}
BENCHMARK(BM_ScaledJPEG)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
