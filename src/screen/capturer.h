#pragma once

#include <cstdint>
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

// The preferred back end (DXGI desktop duplication on Windows, MIT-SHM on X11). It keeps the last frame it delivered
// and hands that very image out again while the screen reports no new frame.
class DXGICapturer {
 public:
  DXGICapturer(platform::DXGIBackEnd::State* handle, int width, int height)
      : handle_(handle), width_(width), height_(height) {}
  ~DXGICapturer() { Close(); }
  DXGICapturer(const DXGICapturer&) = delete;
  DXGICapturer& operator=(const DXGICapturer&) = delete;

  // One capture; errors read "DXGI capture failed: error <native code>".
  Result<std::shared_ptr<const RGBAImage>> CaptureRGBA();
  // Releases the native record; later calls do nothing.
  void Close();

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  platform::DXGIBackEnd::State* handle_;
  int width_;
  int height_;
  std::shared_ptr<const RGBAImage> lastFrame_;
};

// The back end forced in Session 0 and the fallback (GDI on Windows, plain XGetImage on X11). Its frames are always
// opaque (A = 255).
class GDICapturer {
 public:
  GDICapturer(platform::GDIBackEnd::State* handle, int width, int height)
      : handle_(handle), width_(width), height_(height) {}
  ~GDICapturer() { Close(); }
  GDICapturer(const GDICapturer&) = delete;
  GDICapturer& operator=(const GDICapturer&) = delete;

  // One capture; errors read "GDI capture failed: error <native code>".
  Result<std::shared_ptr<const RGBAImage>> CaptureRGBA();
  void Close();

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  platform::GDIBackEnd::State* handle_;
  int width_;
  int height_;
};

Result<std::unique_ptr<DXGICapturer>> NewDXGICapturer();
Result<std::unique_ptr<GDICapturer>> NewGDICapturer();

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

// Makes a capturer: GDI only when forced (Session 0, sign-in desktop), otherwise DXGI, then GDI, then the screenshot
// facility, logging each step.
Result<std::shared_ptr<Capturer>> NewCapturerWithMode(bool forceGDI);

class Capturer {
 public:
  ~Capturer() = default;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Closes the current back end and builds a new one (GDI when forced, else DXGI and then GDI). After a failed
  // rebuild no native back end is left and captures go to the screenshot facility with the old bounds.
  Result<> Reinitialize(bool forceGDI);

  // One frame from the active back end.
  Result<std::shared_ptr<const RGBAImage>> CaptureRGBA();

  // JPEG of a frame at a quality (1-100) and a scale, clamped to [0.25, 1.0]; below 1.0 the frame is first resized
  // (bilinear) to the scaled size, truncated. Touches nothing but its arguments: callable from any thread.
  static Result<JPEGImage> EncodeRGBAToJPEG(const RGBAImage& frame, int quality, double scale);

  // True while the GDI back end is the active one (or after a failed rebuild that began in GDI mode).
  bool IsGDIMode() const;
  // The captured area: Min (0,0), Max (width,height).
  Rectangle GetBounds() const;
  // Width and height of the bounds.
  Resolution GetResolution() const;

 private:
  friend Result<std::shared_ptr<Capturer>> NewCapturerWithMode(bool forceGDI);
  Capturer() = default;

  void useDXGI(std::unique_ptr<DXGICapturer> capturer);
  void useGDIBackEnd(std::unique_ptr<GDICapturer> capturer);

  const int displayIndex_ = 0;  // the primary display
  mutable std::mutex mu_;       // serialises capture and rebuilds; guards the fields below
  Rectangle bounds_;
  std::unique_ptr<DXGICapturer> dxgiCapturer_;
  std::unique_ptr<GDICapturer> gdiCapturer_;
  bool useGDI_ = false;
};

}  // namespace dravonik::screen
