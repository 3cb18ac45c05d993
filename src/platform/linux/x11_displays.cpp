/*
 * Keeps protocol errors and broken connections of registered displays from ending the process.
 * Opening a display registers it, and the first registration installs process-wide handlers that
 * absorb errors of registered displays and pass the rest to the handlers found before. An
 * ErrorTrap publishes its display to the error handler and collects the first recorded error in
 * Finish. A mutex guards the display list and the earlier handlers, while the trap's two fields
 * are atomics.
 */
#include "platform/linux/x11_displays.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace dravonik::platform::x11 {
namespace {

std::mutex& trapMutex() {
  static std::mutex mutex;
  return mutex;
}

// The registry behind both handlers. They are installed once and never taken out: taking a handler out would also
// drop whatever other code chained behind it meanwhile.
class OwnDisplays {
 public:
  static OwnDisplays& Get() {
    static OwnDisplays instance;
    return instance;
  }

  void Add(Display* display) {
    std::lock_guard lock(mutex_);
    if (!installed_) {
      installed_ = true;
      outerIO_ = XSetIOErrorHandler(onIOError);
      outerError_ = XSetErrorHandler(onError);
    }
    displays_.push_back(display);
  }
  void Remove(Display* display) {
    std::lock_guard lock(mutex_);
    std::erase(displays_, display);
  }

  std::atomic<Display*> trappedDisplay{nullptr};
  std::atomic<unsigned char> trappedError{Success};

 private:
  bool owns(Display* display) { return std::find(displays_.begin(), displays_.end(), display) != displays_.end(); }
  static int onIOError(Display* display) {
    XIOErrorHandler outer = nullptr;
    {
      OwnDisplays& self = Get();
      std::lock_guard lock(self.mutex_);
      if (self.owns(display)) return 0;  // the display's exit handler marks it lost
      // Copied under the lock but called after its release, so the outer handler never runs with
      // the registry locked.
      outer = self.outerIO_;
    }
    return outer != nullptr ? outer(display) : 0;
  }
  static int onError(Display* display, XErrorEvent* event) {
    OwnDisplays& self = Get();
    if (display == self.trappedDisplay.load()) {
      unsigned char expected = Success;
      // The exchange succeeds only while the field still holds Success, so later errors do not
      // replace the first one.
      self.trappedError.compare_exchange_strong(expected, event->error_code);
      return 0;
    }
    XErrorHandler outer = nullptr;
    {
      std::lock_guard lock(self.mutex_);
      if (self.owns(display)) return 0;
      outer = self.outerError_;
    }
    return outer != nullptr ? outer(display, event) : 0;
  }

  std::mutex mutex_;
  bool installed_ = false;
  XIOErrorHandler outerIO_ = nullptr;
  XErrorHandler outerError_ = nullptr;
  std::vector<Display*> displays_;
};

void onConnectionLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

Display* OpenOwnDisplay(bool* lost) {
  static std::once_flag threads;
  // XInitThreads has to come before the other Xlib calls for displays to be shared between
  // threads.
  std::call_once(threads, [] { XInitThreads(); });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  OwnDisplays::Get().Add(display);
  *lost = false;
  // Xlib keeps the pointer and writes through it when the connection breaks, so the bool must
  // outlive the display.
  XSetIOErrorExitHandler(display, onConnectionLost, lost);
  return display;
}

void CloseOwnDisplay(Display* display) {
  if (display == nullptr) return;
  XCloseDisplay(display);
  // Unregistered only after closing, because XCloseDisplay can still deliver errors of outstanding
  // requests.
  OwnDisplays::Get().Remove(display);
}

ErrorTrap::ErrorTrap(Display* display) : lock_(trapMutex()), display_(display) {
  OwnDisplays& displays = OwnDisplays::Get();
  // Cleared before the display is published, so that an error arriving right afterwards is not
  // wiped out.
  displays.trappedError = Success;
  displays.trappedDisplay = display;
}

unsigned char ErrorTrap::Finish() {
  if (!finished_) {
    finished_ = true;
    // Errors arrive asynchronously; the round trip brings in those of earlier requests before the
    // trap is disarmed.
    XSync(display_, False);
    OwnDisplays& displays = OwnDisplays::Get();
    error_ = displays.trappedError.load();
    displays.trappedDisplay = nullptr;
  }
  return error_;
}

}  // namespace dravonik::platform::x11
