/*
 * Classifies the input desktop by name and reports its changes by comparing each name read with
 * the last one.
 */
#include "desktop/desktop.h"

#include <string>

#include "base/log.h"

namespace dravonik::desktop {

DesktopType Classify(std::string_view name) {
  if (name == "Default") return DesktopType::Default;
  if (name == "Winlogon") return DesktopType::Winlogon;
  if (name == "Screen-saver") return DesktopType::ScreenSaver;
  return DesktopType::Unknown;
}

bool IsOnLoginScreen() {
  auto name = GetInputDesktop();
  if (!name) {
    log::Printf("Failed to get input desktop: {}", name.error());
    return false;
  }
  return *name == "Winlogon";
}

void MonitorDesktopSwitch(const std::function<void(DesktopType)>& onSwitch,
                          const std::function<bool(std::chrono::milliseconds)>& sleep) {
  // Empty at first, so the first name read differs and is reported.
  std::string last;
  do {
    auto name = GetInputDesktop();
    // A failed read leaves the last name in place: "Default", an error, then "Default" again gives
    // one report.
    if (name && *name != last) {
      const DesktopType type = Classify(*name);
      log::Printf("Desktop switched to: {} (type: {})", *name, static_cast<int>(type));
      onSwitch(type);
      last = *name;
    }
  } while (sleep(std::chrono::seconds(2)));
}

}  // namespace dravonik::desktop
