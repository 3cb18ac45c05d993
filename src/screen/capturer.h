#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "platform/screen_capture.h"
#include "screen/image.h"

// The agent's one screen source: a capture back end for the primary display, chosen when the capturer is made and
// rebuilt in place when the input desktop switches or capture keeps failing. Frames are RGBA images that nobody
// changes once they are handed out, so they are shared as pointers to const.
namespace dravonik::screen {

using platform::CaptureOutcome;

// Why a capture brought no frame, as the caller has to act on it, and the error text.
struct CaptureFailure {
  CaptureOutcome outcome = CaptureOutcome::Failed;  // RebuildNeeded or Failed
  Error error;
};

// A frame, or why there is none.
using CaptureResult = std::expected<std::shared_ptr<const RGBAImage>, CaptureFailure>;

// Frame storage that comes back when the last holder of a frame lets go of it, so that a steady run of captures of
// one size allocates nothing. Frames handed out are never written again while anyone holds them. Thread-safe; frames
// may outlive the pool.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> New() { return std::shared_ptr<FramePool>(new FramePool()); }

  // Storage for a frame of this size and order, whose pixels the caller overwrites.
  std::shared_ptr<RGBAImage> Take(int width, int height, PixelOrder order);

 private:
  FramePool() = default;
  void giveBack(RGBAImage* image);

  static constexpr std::size_t kMaxSpare = 2;  // a capture needs one while the previous frame is held
  std::mutex mu_;  // guards spare_
  std::vector<std::unique_ptr<RGBAImage>> spare_;
};

// One native back end (a descriptor of platform/screen_capture.h) around its record. Frames keep the back end's own
// pixel order (B, G, R, A): nothing is converted on the way. A back end that can report "no new frame" keeps the last
// frame it delivered and hands that very image out again while nothing changes.
template <typename BackEnd>
class NativeCapturer {
 public:
  NativeCapturer(typename BackEnd::State* handle, int width, int height)
      : handle_(handle), width_(width), height_(height) {}
  ~NativeCapturer() { Close(); }
  NativeCapturer(const NativeCapturer&) = delete;
  NativeCapturer& operator=(const NativeCapturer&) = delete;

  // One capture. Failures read "<back end> capture failed: error <native code>"; "no new frame" before any frame was
  // delivered is one too (code 1), and only a new record brings a first frame.
  CaptureResult CaptureRGBA() {
    auto frame = pool_->Take(width_, height_, PixelOrder::BGRA);
    const int code = BackEnd::Capture(handle_, frame->Data(), static_cast<std::int32_t>(frame->Size()));
    CaptureOutcome outcome = BackEnd::Outcome(code);
    if (outcome == CaptureOutcome::NoNewFrame) {
      if (lastFrame_) return lastFrame_;
      outcome = CaptureOutcome::RebuildNeeded;
    }
    if (outcome != CaptureOutcome::Frame) {
      return std::unexpected(
          CaptureFailure{outcome, Error(fmt::format("{} capture failed: error {}", BackEnd::kName, code))});
    }
    if constexpr (BackEnd::kOpaque) SetOpaque(frame->Data(), frame->Size());
    std::shared_ptr<const RGBAImage> captured = std::move(frame);
    if constexpr (BackEnd::kReportsNoNewFrame) lastFrame_ = captured;
    return captured;
  }

  // Releases the native record; later calls do nothing.
  void Close() {
    if (handle_ == nullptr) return;
    BackEnd::Close(handle_);
    handle_ = nullptr;
  }

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  typename BackEnd::State* handle_;
  int width_;
  int height_;
  std::shared_ptr<FramePool> pool_ = FramePool::New();
  std::shared_ptr<const RGBAImage> lastFrame_;
};

// Makes a record of the back end; fails with "failed to initialize <back end> capture".
template <typename BackEnd>
Result<std::unique_ptr<NativeCapturer<BackEnd>>> NewNativeCapturer() {
  auto* handle = BackEnd::Init();
  if (handle == nullptr) return Failf("failed to initialize {} capture", BackEnd::kName);
  const platform::CaptureSize size = BackEnd::Size(handle);
  return std::make_unique<NativeCapturer<BackEnd>>(handle, size.width, size.height);
}

using PreferredCapturer = NativeCapturer<platform::PreferredBackEnd>;
using FallbackCapturer = NativeCapturer<platform::FallbackBackEnd>;

// Width and height of the captured area.
struct Resolution {
  int width = 0;
  int height = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// A JPEG made by EncodeRGBAToJPEG and the size it was encoded at.
struct JPEGImage {
  std::vector<std::uint8_t> data;
  int width = 0;
  int height = 0;
};

class Capturer;

// Makes a capturer: the fallback back end only when forced (Session 0, sign-in desktop), otherwise the preferred one,
// then the fallback, then the screenshot facility, logging each step. Forcing is called GDI mode after the Windows
// fallback.
Result<std::shared_ptr<Capturer>> NewCapturerWithMode(bool forceGDI);

class Capturer {
 public:
  ~Capturer() = default;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Closes the current back end and builds a new one (the fallback when forced, else the preferred one and then the
  // fallback). After a failed rebuild no native back end is left and captures go to the screenshot facility with the
  // old bounds.
  Result<> Reinitialize(bool forceGDI);

  // One frame from the active back end. A failure says whether the capturer has to be rebuilt: a native back end
  // whose record failed needs it; the screenshot facility failing (Failed) does not.
  CaptureResult CaptureRGBA();

  // JPEG of a frame at a quality (1-100) and a scale, clamped to [0.25, 1.0]; below 1.0 the frame is first resized
  // (bilinear) to the scaled size, truncated. Touches nothing but its arguments: callable from any thread.
  static Result<JPEGImage> EncodeRGBAToJPEG(const RGBAImage& frame, int quality, double scale);

  // True while the fallback back end is the active one (or after a failed rebuild that began in GDI mode).
  bool IsGDIMode() const;
  // The captured area: Min (0,0), Max (width,height).
  Rectangle GetBounds() const;
  // Width and height of the bounds.
  Resolution GetResolution() const;

 private:
  friend Result<std::shared_ptr<Capturer>> NewCapturerWithMode(bool forceGDI);
  Capturer() = default;

  void usePreferred(std::unique_ptr<PreferredCapturer> capturer);
  void useFallback(std::unique_ptr<FallbackCapturer> capturer);

  const int displayIndex_ = 0;  // the primary display
  mutable std::mutex mu_;       // serialises capture and rebuilds; guards the fields below
  Rectangle bounds_;
  std::unique_ptr<PreferredCapturer> preferred_;
  std::unique_ptr<FallbackCapturer> fallback_;
  bool useGDI_ = false;  // the fallback is the active back end
};

}  // namespace dravonik::screen
