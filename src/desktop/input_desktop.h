#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "desktop/desktop.h"
#include "input/keyboard.h"
#include "input/mouse.h"
#include "platform/input_injector.h"
#include "screen/capturer.h"

namespace dravonik::desktop {

// The desktop that receives input, and everything that has to work on it: the screen source and the mouse and
// keyboard controllers. When the agent works on the sign-in screen or in the service session ("Session 0") the
// calling thread is attached to the input desktop before every capture and every injected event; that happens here
// and nowhere else. A watcher follows the input desktop as it switches and rebuilds the capturer for it.
//
// One per process. Every operation is safe from any thread; the capturer and the mouse controller are replaced
// whole, and callers keep their own reference for the work at hand.
class InputDesktop {
 public:
  using CapturerFactory = std::function<Result<std::shared_ptr<screen::Capturer>>(bool forceGDI)>;

  explicit InputDesktop(platform::InputInjector& injector, CapturerFactory newCapturer = screen::NewCapturerWithMode);
  InputDesktop(const InputDesktop&) = delete;
  InputDesktop& operator=(const InputDesktop&) = delete;
  // Stops the watcher and waits for it.
  ~InputDesktop();

  // Finds the input desktop and makes the capturer (forced to GDI in Session 0) and the mouse controller for the
  // screen's size, logging each step. A desktop that cannot be detected counts as Session 0; without a capturer the
  // screen counts as 1920 x 1080 and capture is set up at the first streaming run.
  void Detect();

  // Checks the input desktop every 2 seconds until StopWatching, following each switch.
  void StartWatching();
  void StopWatching();
  // One switch of the input desktop to `type`, as the watcher reports it.
  void OnDesktopSwitch(DesktopType type);

  bool IsSession0() const { return isSession0_; }
  DesktopType Current() const { return currentDesktop_; }

  // Input: attaches the calling thread to the input desktop in Session 0 (a failure is logged and the event still
  // goes out); the controllers then inject there.
  void PrepareInput();
  std::shared_ptr<input::MouseController> Mouse() const { return mouse_.load(); }
  input::KeyboardController& Keys() { return keys_; }

  // The local pointer, hidden while a controller is connected.
  void HidePointer();
  void ShowPointer();

  // The capturer, or none when none could be made yet.
  std::shared_ptr<screen::Capturer> Capturer() const { return capturer_.load(); }
  // The capturer, made now when there is none yet (with the streaming loop's log lines); none when that fails.
  std::shared_ptr<screen::Capturer> EnsureCapturer();
  // One frame of `capturer`, taken on the input desktop.
  screen::CaptureResult Capture(screen::Capturer& capturer);
  // Rebuilds `capturer` in place (no GDI forced); the mouse controller follows the screen's new size.
  Result<> Rebuild(screen::Capturer& capturer);

  // The screen has this size now: a new mouse controller maps to it. One that replaces a controller which hid the
  // pointer takes the hidden pointer over, so the pointer is shown again when the session ends.
  void ScreenResized(std::int64_t width, std::int64_t height);

 private:
  bool sleepFor(std::chrono::milliseconds duration);

  platform::InputInjector& injector_;
  CapturerFactory newCapturer_;
  input::KeyboardController keys_;
  std::mutex pointerMutex_;  // a resize hands a hidden pointer over whole, between hide and show
  std::atomic<std::shared_ptr<input::MouseController>> mouse_;
  std::atomic<std::shared_ptr<screen::Capturer>> capturer_;
  std::mutex ensureMutex_;  // one late capturer at a time
  std::atomic<bool> isSession0_{false};
  std::atomic<DesktopType> currentDesktop_{DesktopType::Unknown};

  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchStopping_ = false;
  std::thread watcher_;
};

}  // namespace dravonik::desktop
