#include "screen/capturer.h"

#include "base/log.h"
#include "screen/jpeg.h"
#include "screen/resize.h"

namespace dravonik::screen {
namespace {

using platform::FallbackBackEnd;
using platform::PreferredBackEnd;

Rectangle boundsOf(int width, int height) { return {{0, 0}, {width, height}}; }

}  // namespace

std::shared_ptr<RGBAImage> FramePool::Take(int width, int height, PixelOrder order) {
  std::unique_ptr<RGBAImage> image;
  {
    std::lock_guard lock(mu_);
    while (!spare_.empty() && !image) {
      image = std::move(spare_.back());
      spare_.pop_back();
      if (image->Width() != width || image->Height() != height || image->Order() != order) image.reset();
    }
  }
  if (!image) image = std::make_unique<RGBAImage>(width, height, RGBAImage::Uninitialized{}, order);
  return {image.release(), [pool = weak_from_this()](RGBAImage* released) {
            if (const auto owner = pool.lock()) {
              owner->giveBack(released);
            } else {
              delete released;
            }
          }};
}

void FramePool::giveBack(RGBAImage* image) {
  std::unique_ptr<RGBAImage> owned(image);
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(owned));
}

void Capturer::usePreferred(std::unique_ptr<PreferredCapturer> capturer) {
  bounds_ = boundsOf(capturer->Width(), capturer->Height());
  preferred_ = std::move(capturer);
  useGDI_ = false;
}

void Capturer::useFallback(std::unique_ptr<FallbackCapturer> capturer) {
  bounds_ = boundsOf(capturer->Width(), capturer->Height());
  fallback_ = std::move(capturer);
  useGDI_ = true;
}

Result<std::shared_ptr<Capturer>> NewCapturerWithMode(bool forceGDI) {
  std::shared_ptr<Capturer> capturer(new Capturer());
  // Not shared with anyone yet, but the fields are documented as guarded: keep it so.
  std::lock_guard lock(capturer->mu_);
  if (forceGDI) {
    log::Printf("🔧 Initializing {} capturer for Session 0...", FallbackBackEnd::kName);
    auto fallback = NewNativeCapturer<FallbackBackEnd>();
    if (!fallback)
      return Wrap(fallback.error(), fmt::format("failed to initialize {} capturer", FallbackBackEnd::kName));
    log::Printf("✅ {} capturer ready: {}x{}", FallbackBackEnd::kTitle, (*fallback)->Width(), (*fallback)->Height());
    capturer->useFallback(std::move(*fallback));
    return capturer;
  }

  auto preferred = NewNativeCapturer<PreferredBackEnd>();
  if (preferred) {
    log::Printf("✅ {} capturer ready: {}x{}", PreferredBackEnd::kTitle, (*preferred)->Width(), (*preferred)->Height());
    capturer->usePreferred(std::move(*preferred));
    return capturer;
  }
  log::Printf("⚠️  {} not available: {}, trying {}...", PreferredBackEnd::kTitle, preferred.error(),
              FallbackBackEnd::kName);
  auto fallback = NewNativeCapturer<FallbackBackEnd>();
  if (fallback) {
    log::Printf("✅ {} capturer ready: {}x{}", FallbackBackEnd::kTitle, (*fallback)->Width(), (*fallback)->Height());
    capturer->useFallback(std::move(*fallback));
    return capturer;
  }
  log::Printf("⚠️  {} not available: {}, trying screenshot library...", FallbackBackEnd::kTitle, fallback.error());
  if (platform::NumActiveDisplays() >= 1) {
    if (auto display = platform::GetDisplayBounds(capturer->displayIndex_)) {
      capturer->bounds_ = {{display->minX, display->minY}, {display->maxX, display->maxY}};
      log::Printf("✅ Screenshot library capturer ready: {}x{}", capturer->bounds_.Dx(), capturer->bounds_.Dy());
      return capturer;
    }
  }
  return Failf("no active displays found ({}, {}, and screenshot all failed)", PreferredBackEnd::kName,
               FallbackBackEnd::kName);
}

Result<> Capturer::Reinitialize(bool forceGDI) {
  std::lock_guard lock(mu_);
  if (preferred_) {
    preferred_->Close();
    preferred_.reset();
  }
  if (fallback_) {
    fallback_->Close();
    fallback_.reset();
  }

  if (forceGDI) {
    auto fallback = NewNativeCapturer<FallbackBackEnd>();
    if (!fallback) {
      return Wrap(fallback.error(), fmt::format("failed to reinitialize {} capturer", FallbackBackEnd::kName));
    }
    useFallback(std::move(*fallback));
    log::Printf("✅ Reinitialized {} capturer: {}x{}", FallbackBackEnd::kName, bounds_.Dx(), bounds_.Dy());
    return {};
  }
  if (auto preferred = NewNativeCapturer<PreferredBackEnd>()) {
    usePreferred(std::move(*preferred));
    log::Printf("✅ Reinitialized {} capturer: {}x{}", PreferredBackEnd::kName, bounds_.Dx(), bounds_.Dy());
    return {};
  }
  auto fallback = NewNativeCapturer<FallbackBackEnd>();
  if (!fallback) return Wrap(fallback.error(), "failed to reinitialize any capturer");
  useFallback(std::move(*fallback));
  log::Printf("✅ Reinitialized {} capturer (fallback): {}x{}", FallbackBackEnd::kName, bounds_.Dx(), bounds_.Dy());
  return {};
}

CaptureResult Capturer::CaptureRGBA() {
  std::lock_guard lock(mu_);
  if (useGDI_ && fallback_) return fallback_->CaptureRGBA();
  if (preferred_) return preferred_->CaptureRGBA();
  // The screenshot facility reaches the display afresh on every call: it has no record that a rebuild would renew.
  auto frame = std::make_shared<RGBAImage>(bounds_.Dx(), bounds_.Dy(), RGBAImage::Uninitialized{});
  if (auto captured =
          platform::CaptureScreenRect(bounds_.Min.X, bounds_.Min.Y, bounds_.Dx(), bounds_.Dy(), frame->Data());
      !captured) {
    return std::unexpected(CaptureFailure{CaptureOutcome::Failed, captured.error().Wrap("failed to capture screen")});
  }
  return std::shared_ptr<const RGBAImage>(std::move(frame));
}

Result<JPEGImage> Capturer::EncodeRGBAToJPEG(const RGBAImage& frame, int quality, double scale) {
  if (!(scale >= 0.25)) scale = 0.25;  // also a NaN
  if (scale > 1.0) scale = 1.0;
  const int width = static_cast<int>(static_cast<double>(frame.Width()) * scale);
  const int height = static_cast<int>(static_cast<double>(frame.Height()) * scale);
  auto jpeg = scale < 1.0 ? EncodeJPEG(ResizeBilinear(frame, width, height), quality) : EncodeJPEG(frame, quality);
  if (!jpeg) return Wrap(jpeg.error(), "failed to encode JPEG");
  return JPEGImage{std::move(*jpeg), width, height};
}

bool Capturer::IsGDIMode() const {
  std::lock_guard lock(mu_);
  return useGDI_;
}

Rectangle Capturer::GetBounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

Resolution Capturer::GetResolution() const {
  std::lock_guard lock(mu_);
  return {bounds_.Dx(), bounds_.Dy()};
}

}  // namespace dravonik::screen
