#include "screen/capturer.h"

#include <bit>
#include <cstring>

#include "base/log.h"
#include "screen/jpeg.h"
#include "screen/resize.h"

namespace dravonik::screen {
namespace {

using Pixels4 = std::uint32_t __attribute__((vector_size(16)));

// Turns native B, G, R, A pixels into R, G, B, A in place, in one pass; `opaque` also sets every alpha byte to 255.
void swapRedBlue(std::uint8_t* pixels, size_t bytes, bool opaque) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t alpha = opaque ? 0xff000000u : 0u;
    for (; i + sizeof(Pixels4) <= bytes; i += sizeof(Pixels4)) {
      Pixels4 block;
      std::memcpy(&block, pixels + i, sizeof block);
      block = (block & 0xff00ff00u) | ((block >> 16) & 0xffu) | ((block & 0xffu) << 16) | alpha;
      std::memcpy(pixels + i, &block, sizeof block);
    }
  }
  for (; i + 4 <= bytes; i += 4) {
    std::swap(pixels[i], pixels[i + 2]);
    if (opaque) pixels[i + 3] = 0xff;
  }
}

std::shared_ptr<RGBAImage> newFrame(int width, int height) {
  return std::make_shared<RGBAImage>(width, height, RGBAImage::Uninitialized{});
}

std::int32_t bufferLength(const RGBAImage& image) { return static_cast<std::int32_t>(image.Size()); }

Rectangle boundsOf(int width, int height) { return {{0, 0}, {width, height}}; }

}  // namespace

Result<std::shared_ptr<const RGBAImage>> DXGICapturer::CaptureRGBA() {
  auto frame = newFrame(width_, height_);
  const int code = platform::DXGIBackEnd::Capture(handle_, frame->Data(), bufferLength(*frame));
  if (code == platform::DXGIBackEnd::kNoNewFrame && lastFrame_) return lastFrame_;
  if (code != 0) return Failf("DXGI capture failed: error {}", code);
  swapRedBlue(frame->Data(), frame->Size(), false);  // the desktop surface's own alpha is kept
  lastFrame_ = std::move(frame);
  return lastFrame_;
}

void DXGICapturer::Close() {
  if (handle_ == nullptr) return;
  platform::DXGIBackEnd::Close(handle_);
  handle_ = nullptr;
}

Result<std::shared_ptr<const RGBAImage>> GDICapturer::CaptureRGBA() {
  auto frame = newFrame(width_, height_);
  const int code = platform::GDIBackEnd::Capture(handle_, frame->Data(), bufferLength(*frame));
  if (code != 0) return Failf("GDI capture failed: error {}", code);
  swapRedBlue(frame->Data(), frame->Size(), true);
  return std::shared_ptr<const RGBAImage>(std::move(frame));
}

void GDICapturer::Close() {
  if (handle_ == nullptr) return;
  platform::GDIBackEnd::Close(handle_);
  handle_ = nullptr;
}

Result<std::unique_ptr<DXGICapturer>> NewDXGICapturer() {
  auto* handle = platform::DXGIBackEnd::Init();
  if (handle == nullptr) return Fail("failed to initialize DXGI capture");
  const platform::CaptureSize size = platform::SizeOf(handle);
  return std::make_unique<DXGICapturer>(handle, size.width, size.height);
}

Result<std::unique_ptr<GDICapturer>> NewGDICapturer() {
  auto* handle = platform::GDIBackEnd::Init();
  if (handle == nullptr) return Fail("failed to initialize GDI capture");
  const platform::CaptureSize size = platform::SizeOf(handle);
  return std::make_unique<GDICapturer>(handle, size.width, size.height);
}

void Capturer::useDXGI(std::unique_ptr<DXGICapturer> capturer) {
  bounds_ = boundsOf(capturer->Width(), capturer->Height());
  dxgiCapturer_ = std::move(capturer);
  useGDI_ = false;
}

void Capturer::useGDIBackEnd(std::unique_ptr<GDICapturer> capturer) {
  bounds_ = boundsOf(capturer->Width(), capturer->Height());
  gdiCapturer_ = std::move(capturer);
  useGDI_ = true;
}

Result<std::shared_ptr<Capturer>> NewCapturerWithMode(bool forceGDI) {
  std::shared_ptr<Capturer> capturer(new Capturer());
  // Not shared with anyone yet, but the fields are documented as guarded: keep it so.
  std::lock_guard lock(capturer->mu_);
  if (forceGDI) {
    log::Print("🔧 Initializing GDI capturer for Session 0...");
    auto gdi = NewGDICapturer();
    if (!gdi) return Wrap(gdi.error(), "failed to initialize GDI capturer");
    log::Printf("✅ GDI capturer ready: {}x{}", (*gdi)->Width(), (*gdi)->Height());
    capturer->useGDIBackEnd(std::move(*gdi));
    return capturer;
  }

  auto dxgi = NewDXGICapturer();
  if (dxgi) {
    log::Printf("✅ DXGI capturer ready: {}x{}", (*dxgi)->Width(), (*dxgi)->Height());
    capturer->useDXGI(std::move(*dxgi));
    return capturer;
  }
  log::Printf("⚠️  DXGI not available: {}, trying GDI...", dxgi.error());
  auto gdi = NewGDICapturer();
  if (gdi) {
    log::Printf("✅ GDI capturer ready: {}x{}", (*gdi)->Width(), (*gdi)->Height());
    capturer->useGDIBackEnd(std::move(*gdi));
    return capturer;
  }
  log::Printf("⚠️  GDI not available: {}, trying screenshot library...", gdi.error());
  if (platform::NumActiveDisplays() >= 1) {
    if (auto display = platform::GetDisplayBounds(capturer->displayIndex_)) {
      capturer->bounds_ = {{display->minX, display->minY}, {display->maxX, display->maxY}};
      log::Printf("✅ Screenshot library capturer ready: {}x{}", capturer->bounds_.Dx(), capturer->bounds_.Dy());
      return capturer;
    }
  }
  return Fail("no active displays found (DXGI, GDI, and screenshot all failed)");
}

Result<> Capturer::Reinitialize(bool forceGDI) {
  std::lock_guard lock(mu_);
  if (dxgiCapturer_) {
    dxgiCapturer_->Close();
    dxgiCapturer_.reset();
  }
  if (gdiCapturer_) {
    gdiCapturer_->Close();
    gdiCapturer_.reset();
  }

  if (forceGDI) {
    auto gdi = NewGDICapturer();
    if (!gdi) return Wrap(gdi.error(), "failed to reinitialize GDI capturer");
    useGDIBackEnd(std::move(*gdi));
    log::Printf("✅ Reinitialized GDI capturer: {}x{}", bounds_.Dx(), bounds_.Dy());
    return {};
  }
  if (auto dxgi = NewDXGICapturer()) {
    useDXGI(std::move(*dxgi));
    log::Printf("✅ Reinitialized DXGI capturer: {}x{}", bounds_.Dx(), bounds_.Dy());
    return {};
  }
  auto gdi = NewGDICapturer();
  if (!gdi) return Wrap(gdi.error(), "failed to reinitialize any capturer");
  useGDIBackEnd(std::move(*gdi));
  log::Printf("✅ Reinitialized GDI capturer (fallback): {}x{}", bounds_.Dx(), bounds_.Dy());
  return {};
}

Result<std::shared_ptr<const RGBAImage>> Capturer::CaptureRGBA() {
  std::lock_guard lock(mu_);
  if (useGDI_ && gdiCapturer_) return gdiCapturer_->CaptureRGBA();
  if (dxgiCapturer_) return dxgiCapturer_->CaptureRGBA();
  auto frame = newFrame(bounds_.Dx(), bounds_.Dy());
  if (auto captured =
          platform::CaptureScreenRect(bounds_.Min.X, bounds_.Min.Y, bounds_.Dx(), bounds_.Dy(), frame->Data());
      !captured) {
    return Wrap(captured.error(), "failed to capture screen");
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
