#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/linux/x11_displays.h"
#include "platform/screen_capture.h"

// X11 capture of the default screen. Xlib reports protocol errors to one process-wide handler, whose default ends the
// process: every request whose failure is expected runs inside an ErrorTrap, and a lost connection is turned into a
// dead record instead of an exit.
namespace dravonik::platform {
namespace {

std::string errorName(Display* display, unsigned char code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text);
  return fmt::format("{} ({})", text, code);
}

// One connection to the default screen.
struct Connection {
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  CaptureSize size;
  bool opaque = true;  // depth 24: the fourth byte of a pixel is padding, set to 255
  bool lost = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { x11::CloseOwnDisplay(display); }

  bool Open() {
    display = x11::OpenOwnDisplay(&lost);
    if (display == nullptr) return false;
    screen = DefaultScreen(display);
    root = RootWindow(display, screen);
    size = {DisplayWidth(display, screen), DisplayHeight(display, screen)};
    opaque = DefaultDepth(display, screen) != 32;
    return true;
  }

  // Pixels are 32-bit B, G, R, X in memory.
  bool DirectFormat() const {
    const Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (depth != 24 && depth != 32) return false;
    if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) return false;
    if (ImageByteOrder(display) != LSBFirst || std::endian::native != std::endian::little) return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool thirtyTwo = false;
    for (int i = 0; i < count; i++) {
      if (formats[i].depth == depth) thirtyTwo = formats[i].bits_per_pixel == 32;
    }
    if (formats != nullptr) XFree(formats);
    return thirtyTwo;
  }
};

bool directImage(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

using Pixels4 = std::uint32_t __attribute__((vector_size(16)));

// Copies the image rows tightly packed into the buffer, setting the fourth byte of every pixel when `opaque`.
void copyRows(const XImage* image, int width, int height, bool opaque, std::uint8_t* buffer) {
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; y++) {
    const auto* in =
        reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
    std::uint8_t* out = buffer + static_cast<size_t>(y) * rowBytes;
    if (!opaque) {
      std::memcpy(out, in, rowBytes);
      continue;
    }
    size_t i = 0;
    for (; i + sizeof(Pixels4) <= rowBytes; i += sizeof(Pixels4)) {
      Pixels4 block;
      std::memcpy(&block, in + i, sizeof block);
      block |= 0xff000000u;
      std::memcpy(out + i, &block, sizeof block);
    }
    for (; i < rowBytes; i += 4) {
      std::memcpy(out + i, in + i, 3);
      out[i + 3] = 0xff;
    }
  }
}

// XGetImage of the rectangle; null on any error. A damage record given is emptied first, in the same round trip.
XImage* getImage(Connection& connection, int x, int y, int width, int height, unsigned char* error, Damage damage = 0) {
  x11::ErrorTrap trap(connection.display);
  if (damage != 0) XDamageSubtract(connection.display, damage, None, None);
  XImage* image = XGetImage(connection.display, connection.root, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  *error = trap.Finish();
  if (image != nullptr && (*error != Success || connection.lost)) {
    XDestroyImage(image);
    return nullptr;
  }
  return image;
}

size_t frameBytes(CaptureSize size) { return static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 4; }

}  // namespace

struct XImageCaptureState {
  Connection connection;
};

struct XShmCaptureState {
  Connection connection;
  XImage* image = nullptr;  // the shared image; null when every frame goes through XGetImage
  XShmSegmentInfo segment{};
  Damage damage = 0;  // the server's record of what changed on the screen; 0 without the DAMAGE extension
  int damageEvent = 0;
  bool changed = true;   // since the last frame (the first capture always takes one)
  bool resized = false;  // the screen no longer has the record's size: it has to be rebuilt

  // Asks the server to report changes of the screen (any window on it) from now on.
  void WatchDamage() {
    Display* display = connection.display;
    int eventBase = 0;
    int errorBase = 0;
    if (!XDamageQueryExtension(display, &eventBase, &errorBase)) return;
    x11::ErrorTrap trap(display);
    const Damage created = XDamageCreate(display, connection.root, XDamageReportNonEmpty);
    if (trap.Finish() != Success || connection.lost) return;
    damage = created;
    damageEvent = eventBase + XDamageNotify;
  }

  // Whether the screen may have changed since the last frame. The round trip makes sure that the reports of every
  // drawing the server finished before this call have arrived. (Every request that can fail runs in an ErrorTrap, so
  // no error can surface here.)
  // A change of the screen's size shows as a ConfigureNotify of the root window and sets `resized`.
  bool Changed() {
    XSync(connection.display, False);
    XEvent event;
    while (!connection.lost && XPending(connection.display) > 0) {
      XNextEvent(connection.display, &event);
      if (damage != 0 && event.type == damageEvent) changed = true;
      if (event.type == ConfigureNotify && event.xconfigure.window == connection.root &&
          (event.xconfigure.width != connection.size.width || event.xconfigure.height != connection.size.height)) {
        resized = true;
      }
    }
    return damage == 0 || changed;
  }

  ~XShmCaptureState() {
    if (image == nullptr) return;
    if (!connection.lost) {
      x11::ErrorTrap trap(connection.display);
      XShmDetach(connection.display, &segment);
    }
    shmdt(segment.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
  }

  // Sets up the shared image; on any failure nothing is left behind and the plain path is used.
  void AttachSharedImage() {
    Display* display = connection.display;
    if (!XShmQueryExtension(display)) return;
    XImage* shared =
        XShmCreateImage(display, DefaultVisual(display, connection.screen),
                        static_cast<unsigned>(DefaultDepth(display, connection.screen)), ZPixmap, nullptr, &segment,
                        static_cast<unsigned>(connection.size.width), static_cast<unsigned>(connection.size.height));
    if (shared == nullptr) return;
    segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shared->bytes_per_line) * shared->height, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
      XDestroyImage(shared);
      return;
    }
    segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(segment.shmid, IPC_RMID, nullptr);
      XDestroyImage(shared);
      return;
    }
    segment.readOnly = False;
    shared->data = segment.shmaddr;
    unsigned char error = Success;
    Bool attached = False;
    {
      x11::ErrorTrap trap(display);
      attached = XShmAttach(display, &segment);
      error = trap.Finish();
    }
    // The segment goes away once both sides have detached.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached || error != Success || connection.lost || !directImage(shared)) {
      if (attached && error == Success && !connection.lost) {
        x11::ErrorTrap trap(display);
        XShmDetach(display, &segment);
      }
      shmdt(segment.shmaddr);
      shared->data = nullptr;
      XDestroyImage(shared);
      return;
    }
    image = shared;
  }
};

namespace {

int captureInto(XShmCaptureState* state, std::uint8_t* buffer) {
  Connection& connection = state->connection;
  const int width = connection.size.width;
  const int height = connection.size.height;
  if (state->image != nullptr) {
    x11::ErrorTrap trap(connection.display);
    if (state->damage != 0) XDamageSubtract(connection.display, state->damage, None, None);
    const Bool done = XShmGetImage(connection.display, connection.root, state->image, 0, 0, AllPlanes);
    if (!done || trap.Finish() != Success || connection.lost) return -2;
    copyRows(state->image, width, height, connection.opaque, buffer);
    return 0;
  }
  unsigned char error = Success;
  XImage* image = getImage(connection, 0, 0, width, height, &error, state->damage);
  if (image == nullptr) return -2;
  const bool direct = directImage(image);
  if (direct) copyRows(image, width, height, connection.opaque, buffer);
  XDestroyImage(image);
  return direct ? 0 : -2;
}

}  // namespace

XShmCaptureState* InitXShm() {
  auto state = std::make_unique<XShmCaptureState>();
  if (!state->connection.Open() || !state->connection.DirectFormat()) return nullptr;
  state->AttachSharedImage();
  state->WatchDamage();
  XSelectInput(state->connection.display, state->connection.root, StructureNotifyMask);
  return state.release();
}

int CaptureXShm(XShmCaptureState* state, std::uint8_t* buffer, std::int32_t length) {
  if (state == nullptr || buffer == nullptr) return -1;
  Connection& connection = state->connection;
  if (length < 0 || static_cast<size_t>(length) < frameBytes(connection.size)) return -5;
  if (connection.lost) return -2;
  const bool changed = state->Changed();
  // Like a duplication after a display mode change, the record is of no use at another size.
  if (connection.lost || state->resized) return -2;
  if (!changed) return 1;
  // The damage record is emptied together with the capture: what changes from then on is reported for the next one.
  const int code = captureInto(state, buffer);
  state->changed = code != 0;  // no frame delivered: the next call tries again
  return code;
}

void CloseXShm(XShmCaptureState* state) { delete state; }

CaptureSize SizeOf(const XShmCaptureState* state) { return state->connection.size; }

XImageCaptureState* InitXImage() {
  auto state = std::make_unique<XImageCaptureState>();
  if (!state->connection.Open() || !state->connection.DirectFormat()) return nullptr;
  return state.release();
}

int CaptureXImage(XImageCaptureState* state, std::uint8_t* buffer, std::int32_t length) {
  if (state == nullptr || buffer == nullptr) return -1;
  Connection& connection = state->connection;
  if (length < 0 || static_cast<size_t>(length) < frameBytes(connection.size)) return -2;
  if (connection.lost) return -3;
  unsigned char error = Success;
  XImage* image = getImage(connection, 0, 0, connection.size.width, connection.size.height, &error);
  if (image == nullptr) return -3;
  const bool direct = directImage(image);
  if (direct) copyRows(image, connection.size.width, connection.size.height, connection.opaque, buffer);
  XDestroyImage(image);
  return direct ? 0 : -3;
}

void CloseXImage(XImageCaptureState* state) { delete state; }

CaptureSize SizeOf(const XImageCaptureState* state) { return state->connection.size; }

// The screenshot facility.

namespace {

std::string displayName() { return XDisplayName(nullptr); }

// The monitors RandR reports as active, the primary first; the whole screen when RandR names none.
std::vector<DisplayBounds> activeDisplays(Connection& connection) {
  std::vector<DisplayBounds> displays;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (XRRQueryExtension(connection.display, &eventBase, &errorBase) &&
      XRRQueryVersion(connection.display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(connection.display, connection.root, True, &count);
    for (int i = 0; i < count; i++) {
      const XRRMonitorInfo& m = monitors[i];
      const DisplayBounds bounds{m.x, m.y, m.x + m.width, m.y + m.height};
      if (m.primary) {
        displays.insert(displays.begin(), bounds);
      } else {
        displays.push_back(bounds);
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  if (displays.empty()) displays.push_back({0, 0, connection.size.width, connection.size.height});
  return displays;
}

// One colour channel of a pixel scaled to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long maximum = mask >> shift;
  return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + maximum / 2) / maximum);
}

}  // namespace

int NumActiveDisplays() {
  Connection connection;
  if (!connection.Open()) return 0;
  return static_cast<int>(activeDisplays(connection).size());
}

Result<DisplayBounds> GetDisplayBounds(int index) {
  Connection connection;
  if (!connection.Open()) return Failf("cannot open display \"{}\"", displayName());
  const auto displays = activeDisplays(connection);
  if (index < 0 || static_cast<size_t>(index) >= displays.size()) {
    return Failf("display {} not found ({} active)", index, displays.size());
  }
  return displays[static_cast<size_t>(index)];
}

Result<> CaptureScreenRect(int x, int y, int width, int height, std::uint8_t* rgba) {
  if (width < 1 || height < 1 || rgba == nullptr) return Failf("invalid capture rectangle {}x{}", width, height);
  Connection connection;
  if (!connection.Open()) return Failf("cannot open display \"{}\"", displayName());
  unsigned char error = Success;
  XImage* image = getImage(connection, x, y, width, height, &error);
  if (image == nullptr) {
    if (connection.lost) return Fail("XGetImage failed: connection lost");
    return Failf("XGetImage failed: {}", errorName(connection.display, error));
  }
  const auto destroy = [](XImage* done) { XDestroyImage(done); };
  const std::unique_ptr<XImage, decltype(destroy)> owned(image, destroy);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  if (directImage(image)) {
    copyRows(image, width, height, true, rgba);
    for (size_t i = 0; i < rowBytes * static_cast<size_t>(height); i += 4) std::swap(rgba[i], rgba[i + 2]);
    return {};
  }
  for (int row = 0; row < height; row++) {
    std::uint8_t* out = rgba + static_cast<size_t>(row) * rowBytes;
    for (int column = 0; column < width; column++, out += 4) {
      const unsigned long pixel = XGetPixel(image, column, row);
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
      out[3] = 0xff;
    }
  }
  return {};
}

}  // namespace dravonik::platform
