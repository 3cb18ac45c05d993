/*
 * Follows the input desktop for the manager as it moves between the user's desktop and the login
 * screen. The monitor reports a type, and the handler records it, sets the session 0 flag and
 * rebuilds the screen capturer, if there is one, for the new desktop.
 */
#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {

void Manager::monitorDesktopChanges() {
  log::Print("👁️  Starting desktop change monitor...");
  desktop::MonitorDesktopSwitch([this](desktop::DesktopType type) { onDesktopSwitch(type); },
                                [this](std::chrono::milliseconds period) { return sleepFor(period); });
}

void Manager::onDesktopSwitch(desktop::DesktopType type) {
  const desktop::DesktopType previous = currentDesktop_;
  // A repeated report must not rebuild the capturer again.
  if (type == previous) return;
  currentDesktop_ = type;
  // Loaded once, so that the null checks and the calls below concern the same capturer.
  const auto capturer = screenCapturer_.load();
  switch (type) {
    case desktop::DesktopType::Default: {
      log::Print("🔓 Desktop switched to user desktop");
      isSession0_ = false;
      if (!capturer) break;
      log::Print("🔄 Reinitializing screen capturer for user desktop...");
      if (auto rebuilt = capturer->Reinitialize(false); !rebuilt) {
        log::Printf("❌ Failed to reinitialize capturer: {}", rebuilt.error());
      }
      const screen::Resolution size = capturer->GetResolution();
      replaceMouseController(size.width, size.height);
      log::Printf("✅ Updated screen resolution: {}x{}", size.width, size.height);
      break;
    }
    case desktop::DesktopType::Winlogon:
      log::Print("🔒 Desktop switched to login screen");
      isSession0_ = true;
      if (!capturer) break;
      log::Print("🔄 Reinitializing screen capturer for login screen...");
      if (auto rebuilt = capturer->Reinitialize(true); !rebuilt) {
        log::Printf("❌ Failed to reinitialize capturer: {}", rebuilt.error());
      }
      break;
    // The type is recorded, but the flag and the capturer stay as they were.
    default:
      log::Printf("⚠️  Desktop switched to unknown type: {} (was: {})", static_cast<int>(type),
                  static_cast<int>(previous));
      break;
  }
}

}  // namespace dravonik::session
