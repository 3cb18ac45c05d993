/*
 * Keeps screen capture and injected input working on whichever desktop currently receives input.
 * Detect sets the starting state; after that a watcher thread reports switches to OnDesktopSwitch,
 * which rebuilds the capturer in place. New screen sizes go through ScreenResized, which swaps in
 * a fresh mouse controller. Detect and the watcher set the Session 0 flag, and PrepareInput and
 * Capture read it to decide whether the calling thread must be attached first.
 */
#include "desktop/input_desktop.h"

#include "base/log.h"

namespace dravonik::desktop {

// Starts with a 1920 x 1080 mouse controller so that Mouse() has one to return before Detect has
// run. The injector is held by reference and must outlive this object.
InputDesktop::InputDesktop(platform::InputInjector& injector, CapturerFactory newCapturer)
    : injector_(injector),
      newCapturer_(std::move(newCapturer)),
      keys_(injector),
      mouse_(std::make_shared<input::MouseController>(1920, 1080, injector)) {}

InputDesktop::~InputDesktop() { StopWatching(); }

void InputDesktop::Detect() {
  if (auto name = GetInputDesktop(); !name) {
    log::Printf("⚠️  Cannot detect desktop: {}", name.error());
    log::Print("   Assuming Session 0 (pre-login) mode");
    isSession0_ = true;
    currentDesktop_ = DesktopType::Default;
  } else {
    const DesktopType type = Classify(*name);
    currentDesktop_ = type;
    isSession0_ = type == DesktopType::Winlogon;
    if (isSession0_) {
      log::Print("🔒 Running on login screen (Winlogon desktop)");
    } else {
      log::Printf("🖥️  Running on desktop: {}", *name);
    }
  }

  auto capturer = newCapturer_(isSession0_);
  int width = 1920, height = 1080;
  // A missing capturer is not fatal: capturer_ stays empty, the default size is used below, and
  // EnsureCapturer tries the factory again later.
  if (!capturer) {
    log::Printf("⚠️  Screen capturer not available: {}", capturer.error());
    log::Print("   Screen capture will be initialized on first connection");
  } else {
    const screen::Resolution size = (*capturer)->GetResolution();
    width = size.width;
    height = size.height;
    log::Printf("✅ Screen capturer initialized: {}x{} (Session0: {})", width, height, isSession0_.load());
    capturer_ = *capturer;
  }
  ScreenResized(width, height);
}

void InputDesktop::StartWatching() {
  // Assigning to a std::thread that is still joinable would terminate the process, so a second
  // start does nothing.
  if (watcher_.joinable()) return;
  watcher_ = std::thread([this] {
    log::Print("👁️  Starting desktop change monitor...");
    MonitorDesktopSwitch([this](DesktopType type) { OnDesktopSwitch(type); },
                         [this](std::chrono::milliseconds period) { return sleepFor(period); });
  });
}

void InputDesktop::StopWatching() {
  {
    // The flag changes under the mutex so that sleepFor cannot miss the wake-up between testing it
    // and going to sleep. The lock ends before the join, because the watcher needs the same mutex
    // to wake up and finish.
    std::lock_guard lock(watchMutex_);
    watchStopping_ = true;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

bool InputDesktop::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(watchMutex_);
  // The wait returns the predicate's value, here negated: true after the full duration, false as
  // soon as stopping is requested. A spurious wake-up just resumes the wait.
  return !watchWake_.wait_for(lock, duration, [this] { return watchStopping_; });
}

void InputDesktop::OnDesktopSwitch(DesktopType type) {
  const DesktopType previous = currentDesktop_;
  if (type == previous) return;
  currentDesktop_ = type;
  // This reference keeps the capturer alive for the whole switch, even if capturer_ is replaced
  // meanwhile.
  const auto capturer = capturer_.load();
  switch (type) {
    case DesktopType::Default: {
      log::Print("🔓 Desktop switched to user desktop");
      isSession0_ = false;
      if (!capturer) break;
      log::Print("🔄 Reinitializing screen capturer for user desktop...");
      if (auto rebuilt = capturer->Reinitialize(false); !rebuilt) {
        log::Printf("❌ Failed to reinitialize capturer: {}", rebuilt.error());
      }
      const screen::Resolution size = capturer->GetResolution();
      ScreenResized(size.width, size.height);
      log::Printf("✅ Updated screen resolution: {}x{}", size.width, size.height);
      break;
    }
    case DesktopType::Winlogon:
      log::Print("🔒 Desktop switched to login screen");
      isSession0_ = true;
      if (!capturer) break;
      log::Print("🔄 Reinitializing screen capturer for login screen...");
      if (auto rebuilt = capturer->Reinitialize(true); !rebuilt) {
        log::Printf("❌ Failed to reinitialize capturer: {}", rebuilt.error());
      }
      break;
    // An unknown desktop is recorded in currentDesktop_, but the Session 0 flag and the capturer
    // stay as they were.
    default:
      log::Printf("⚠️  Desktop switched to unknown type: {} (was: {})", static_cast<int>(type),
                  static_cast<int>(previous));
      break;
  }
}

void InputDesktop::PrepareInput() {
  if (!isSession0_) return;
  if (auto switched = SwitchToInputDesktop(); !switched) {
    log::Printf("⚠️  Failed to switch to input desktop: {}", switched.error());
  }
}

void InputDesktop::HidePointer() {
  // Held across both the load and the call. Otherwise a resize could swap the controller in
  // between, and the hide would be recorded on the old one after its state had been handed over.
  std::lock_guard lock(pointerMutex_);
  mouse_.load()->HideCursor();
}

void InputDesktop::ShowPointer() {
  std::lock_guard lock(pointerMutex_);
  mouse_.load()->ShowCursor();
}

std::shared_ptr<screen::Capturer> InputDesktop::EnsureCapturer() {
  std::lock_guard lock(ensureMutex_);
  // Checked under the lock, so a caller that waited here gets the capturer the first one made
  // instead of building a second.
  if (auto existing = capturer_.load()) return existing;
  log::Print("⚠️  Screen capturer not initialized, attempting to initialize now...");
  const bool forceGDI = isSession0_;
  if (forceGDI) log::Print("   Using GDI mode for Session 0...");
  auto capturer = newCapturer_(forceGDI);
  if (!capturer) {
    log::Printf("❌ Failed to initialize screen capturer: {}", capturer.error());
    log::Print("   Cannot stream screen - user might need to log in first");
    // Nothing is stored on failure, so the next call tries again.
    return nullptr;
  }
  capturer_ = *capturer;
  log::Printf("✅ Screen capturer initialized successfully! (GDI mode: {})", (*capturer)->IsGDIMode());
  const screen::Resolution size = (*capturer)->GetResolution();
  ScreenResized(size.width, size.height);
  log::Printf("✅ Updated screen resolution: {}x{}", size.width, size.height);
  return *capturer;
}

screen::CaptureResult InputDesktop::Capture(screen::Capturer& capturer) {
  if (isSession0_) (void)SwitchToInputDesktop();
  return capturer.CaptureRGBA();
}

Result<> InputDesktop::Rebuild(screen::Capturer& capturer) {
  auto rebuilt = capturer.Reinitialize(false);
  // After a failed rebuild the current mouse controller and its size stay in use.
  if (rebuilt) {
    // A rebuilt capturer may see another screen size: the pointer follows it.
    const screen::Resolution size = capturer.GetResolution();
    ScreenResized(size.width, size.height);
  }
  return rebuilt;
}

void InputDesktop::ScreenResized(std::int64_t width, std::int64_t height) {
  auto fresh = std::make_shared<input::MouseController>(width, height, injector_);
  std::lock_guard lock(pointerMutex_);
  // Swapping and handing over under one lock means HidePointer and ShowPointer act either wholly
  // before or wholly after the change.
  const auto previous = mouse_.exchange(fresh);
  if (previous && previous->IsCursorHidden()) fresh->AdoptHiddenCursor();
}

}  // namespace dravonik::desktop
