#pragma once

#include <cstdint>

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

// The capturer's two native back ends on this platform. The DXGI role is the preferred back end, the one that may
// report "no new frame" (Windows: DXGI desktop duplication; X11: MIT-SHM). The GDI role is the one forced in Session 0
// and the fallback (Windows: GDI; X11: plain XGetImage).
struct DXGIBackEnd {
#ifdef _WIN32
  using State = DXGICaptureState;
  static State* Init() { return InitDXGI(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureDXGI(state, buffer, length);
  }
  static void Close(State* state) { CloseDXGI(state); }
#else
  using State = XShmCaptureState;
  static State* Init() { return InitXShm(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureXShm(state, buffer, length);
  }
  static void Close(State* state) { CloseXShm(state); }
#endif
  static constexpr int kNoNewFrame = 1;
};

struct GDIBackEnd {
#ifdef _WIN32
  using State = GDICaptureState;
  static State* Init() { return InitGDI(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureGDI(state, buffer, length);
  }
  static void Close(State* state) { CloseGDI(state); }
#else
  using State = XImageCaptureState;
  static State* Init() { return InitXImage(); }
  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    return CaptureXImage(state, buffer, length);
  }
  static void Close(State* state) { CloseXImage(state); }
#endif
};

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
