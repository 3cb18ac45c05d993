#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

// Native capture of the primary display. Each back end is three plain functions around an opaque record: Init returns
// a new record, or null on any failure (nothing partly built is ever returned); Capture fills a caller-owned buffer
// with the whole screen as 32-bit pixels in the order B, G, R, A, rows top to bottom, width x 4 bytes a row without
// padding, and returns an integer result code; Close releases a record and accepts null. Nothing here logs. A record
// is not safe for concurrent use: its owner serialises the calls.
namespace dravonik::platform {

struct CaptureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What one capture brought, whatever the back end: each back end's descriptor below maps its result codes onto it.
enum class CaptureOutcome {
  Frame,          // a new frame is in the buffer
  NoNewFrame,     // nothing on the screen changed since the last frame; the buffer is untouched
  RebuildNeeded,  // the record failed (device, desktop or server lost, screen changed): only a new one captures again
  Failed,         // the capture failed in a way that a new record would not mend (a wrong call)
};

#ifdef _WIN32

// DXGI desktop duplication of output 0 of the default adapter. Result codes of CaptureDXGI:
//    0  frame copied into the buffer
//    1  no new desktop frame within 100 ms; the buffer is untouched
//   -1  record or buffer is null
//   -2  AcquireNextFrame failed otherwise (access lost after a desktop or mode switch): rebuild the record
//   -3  the acquired resource is no 2D texture
//   -4  mapping the staging texture failed
//   -5  buffer shorter than width x height x 4
struct DXGICaptureState;
DXGICaptureState* InitDXGI();
int CaptureDXGI(DXGICaptureState* state, std::uint8_t* buffer, std::int32_t length);
void CloseDXGI(DXGICaptureState* state);
CaptureSize SizeOf(const DXGICaptureState* state);

// GDI copy of the primary screen. Init and every capture first attach the calling thread to the desktop that receives
// input, so the thread must own no windows or hooks. The size is fixed at init. Result codes of CaptureGDI:
//    0  frame copied
//   -1  record or buffer is null
//   -2  buffer shorter than width x height x 4
//   -3  BitBlt failed
//   -4  GetDIBits copied no scan lines
struct GDICaptureState;
GDICaptureState* InitGDI();
int CaptureGDI(GDICaptureState* state, std::uint8_t* buffer, std::int32_t length);
void CloseGDI(GDICaptureState* state);
CaptureSize SizeOf(const GDICaptureState* state);

#else

// X11: the default screen of the display named by $DISPLAY (no display: Init returns null). Only servers whose pixels
// are 32-bit B, G, R, X in memory (depth 24 or 32, the usual case) are served; others are left to the screenshot
// facility below. With depth 24 the fourth byte is set to 255. X errors are caught and reported as result codes; a
// lost server connection never ends the process. The size is fixed at init.
//
// The MIT-SHM back end: XShmGetImage into a segment shared with the server (XGetImage when the server lacks the
// extension or cannot share memory with this process). Like DXGI it knows when nothing changed: the server's DAMAGE
// reports tell it, and then it copies nothing (without waiting for a change). Result codes of CaptureXShm:
//    0  frame copied
//    1  nothing on the screen changed since the last frame; the buffer is untouched
//   -1  record or buffer is null
//   -2  the server refused the image (an X error such as BadMatch after the screen shrank, or a lost connection):
//       rebuild the record
//   -5  buffer shorter than width x height x 4
struct XShmCaptureState;
XShmCaptureState* InitXShm();
int CaptureXShm(XShmCaptureState* state, std::uint8_t* buffer, std::int32_t length);
void CloseXShm(XShmCaptureState* state);
CaptureSize SizeOf(const XShmCaptureState* state);

// The plain back end: XGetImage over the connection for every frame. Result codes of CaptureXImage:
//    0  frame copied
//   -1  record or buffer is null
//   -2  buffer shorter than width x height x 4
//   -3  XGetImage failed (an X error or a lost connection)
struct XImageCaptureState;
XImageCaptureState* InitXImage();
int CaptureXImage(XImageCaptureState* state, std::uint8_t* buffer, std::int32_t length);
void CloseXImage(XImageCaptureState* state);
CaptureSize SizeOf(const XImageCaptureState* state);

#endif

// The capturer's view of this platform's native back ends: one descriptor each, with its functions, its name in log
// lines and errors, how its frames are finished, and its result codes as outcomes. The preferred back end is tried
// first and may report that nothing changed; the fallback is the one forced in Session 0 and tried when the preferred
// one cannot be made.
#ifdef _WIN32

// DXGI desktop duplication, the preferred back end.
struct DXGIBackEnd {
  using State = DXGICaptureState;
  static constexpr std::string_view kName = "DXGI";   // inside log lines and errors
  static constexpr std::string_view kTitle = "DXGI";  // at the start of a log line
  static constexpr bool kReportsNoNewFrame = true;
  static constexpr bool kOpaque = false;  // the desktop surface's own alpha is kept
  static State* Init() { return InitDXGI(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureDXGI(state, buffer, length);
  }
  static void Close(State* state) { CloseDXGI(state); }
  static CaptureSize Size(const State* state) { return SizeOf(state); }
  static constexpr CaptureOutcome Outcome(int code) {
    switch (code) {
      case 0:
        return CaptureOutcome::Frame;
      case 1:
        return CaptureOutcome::NoNewFrame;
      case -1:
      case -5:
        return CaptureOutcome::Failed;
      default:  // -2 access lost, -3 no texture, -4 mapping failed
        return CaptureOutcome::RebuildNeeded;
    }
  }
};

// GDI screen copy, forced in Session 0 and the fallback.
struct GDIBackEnd {
  using State = GDICaptureState;
  static constexpr std::string_view kName = "GDI";
  static constexpr std::string_view kTitle = "GDI";
  static constexpr bool kReportsNoNewFrame = false;
  static constexpr bool kOpaque = true;  // the bitmap's fourth byte means nothing
  static State* Init() { return InitGDI(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureGDI(state, buffer, length);
  }
  static void Close(State* state) { CloseGDI(state); }
  static CaptureSize Size(const State* state) { return SizeOf(state); }
  static constexpr CaptureOutcome Outcome(int code) {
    switch (code) {
      case 0:
        return CaptureOutcome::Frame;
      case -1:
      case -2:
        return CaptureOutcome::Failed;
      default:  // -3 BitBlt failed, -4 GetDIBits copied nothing
        return CaptureOutcome::RebuildNeeded;
    }
  }
};

using PreferredBackEnd = DXGIBackEnd;
using FallbackBackEnd = GDIBackEnd;

#else

// MIT-SHM (or XGetImage where the server cannot share memory) with DAMAGE reports, the preferred back end.
struct SharedMemoryBackEnd {
  using State = XShmCaptureState;
  static constexpr std::string_view kName = "shared-memory";   // inside log lines and errors
  static constexpr std::string_view kTitle = "Shared-memory";  // at the start of a log line
  static constexpr bool kReportsNoNewFrame = true;
  static constexpr bool kOpaque = false;  // depth 24 is made opaque by the copy; depth 32 keeps its alpha
  static State* Init() { return InitXShm(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureXShm(state, buffer, length);
  }
  static void Close(State* state) { CloseXShm(state); }
  static CaptureSize Size(const State* state) { return SizeOf(state); }
  static constexpr CaptureOutcome Outcome(int code) {
    switch (code) {
      case 0:
        return CaptureOutcome::Frame;
      case 1:
        return CaptureOutcome::NoNewFrame;
      case -1:
      case -5:
        return CaptureOutcome::Failed;
      default:  // -2 the server refused the image
        return CaptureOutcome::RebuildNeeded;
    }
  }
};

// Plain XGetImage, forced in Session 0 and the fallback.
struct PlainImageBackEnd {
  using State = XImageCaptureState;
  static constexpr std::string_view kName = "plain-image";
  static constexpr std::string_view kTitle = "Plain-image";
  static constexpr bool kReportsNoNewFrame = false;
  static constexpr bool kOpaque = true;
  static State* Init() { return InitXImage(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureXImage(state, buffer, length);
  }
  static void Close(State* state) { CloseXImage(state); }
  static CaptureSize Size(const State* state) { return SizeOf(state); }
  static constexpr CaptureOutcome Outcome(int code) {
    switch (code) {
      case 0:
        return CaptureOutcome::Frame;
      case -1:
      case -2:
        return CaptureOutcome::Failed;
      default:  // -3 XGetImage failed
        return CaptureOutcome::RebuildNeeded;
    }
  }
};

using PreferredBackEnd = SharedMemoryBackEnd;
using FallbackBackEnd = PlainImageBackEnd;

#endif

// The screenshot facility, the last resort of the capturer: every call works on its own fresh connection to the
// display system, so it keeps working where the native back ends cannot be built.
struct DisplayBounds {
  int minX = 0;
  int minY = 0;
  int maxX = 0;  // exclusive
  int maxY = 0;  // exclusive
};

// Number of active displays (monitors); 0 when the display system cannot be reached.
int NumActiveDisplays();

// Bounds of one display in desktop coordinates; display 0 is the primary one.
Result<DisplayBounds> GetDisplayBounds(int index);

// Copies a rectangle of the desktop into `rgba` (width x height pixels R, G, B, A with A = 255, stride width x 4).
Result<> CaptureScreenRect(int x, int y, int width, int height, std::uint8_t* rgba);

}  // namespace dravonik::platform
