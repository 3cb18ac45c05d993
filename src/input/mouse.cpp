#include "input/mouse.h"

#include <cmath>

#include "base/log.h"

namespace dravonik::input {
namespace {

// Rounded half away from zero, then clamped to [0, bound]; a value that is not a number counts as 0.
std::int32_t toPixel(double value, std::int64_t bound) {
  const double rounded = std::round(value);
  if (!(rounded > 0)) return 0;
  if (rounded > static_cast<double>(bound)) return static_cast<std::int32_t>(bound);
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

MouseController::MouseController(std::int64_t width, std::int64_t height, platform::InputInjector& system)
    : injector(system), screenWidth(width), screenHeight(height) {}

void MouseController::setCursor(double x, double y) {
  (void)injector.SetCursorPos(toPixel(x, screenWidth - 1), toPixel(y, screenHeight - 1));
}

Result<> MouseController::Move(double x, double y) {
  setCursor(x, y);
  return {};
}

Result<> MouseController::MoveRelative(double x, double y) {
  setCursor(x * static_cast<double>(screenWidth), y * static_cast<double>(screenHeight));
  return {};
}

Result<> MouseController::Click(std::string_view button, bool down) {
  std::string_view name;
  if (button == "left") {
    name = "left";
  } else if (button == "right") {
    name = "right";
  } else if (button == "middle") {
    name = "center";
  } else {
    return Failf("unknown button: {}", button);
  }
  (void)injector.MouseToggle(name, down);
  return {};
}

Result<> MouseController::Scroll(std::int64_t amount) {
  if (amount > 0) (void)injector.Scroll("up");
  if (amount < 0) (void)injector.Scroll("down");
  return {};
}

void MouseController::HideCursor() {
  std::lock_guard lock(cursorMutex);
  if (cursorHidden.load()) return;
  for (int i = 0; i < 10; ++i) {
    if (injector.ShowCursor(false) < 0) break;
  }
  cursorHidden = true;
  log::Print("🖱️ Local cursor hidden");
}

void MouseController::ShowCursor() {
  std::lock_guard lock(cursorMutex);
  if (!cursorHidden.load()) return;
  for (int i = 0; i < 10; ++i) {
    if (injector.ShowCursor(true) >= 0) break;
  }
  cursorHidden = false;
  log::Print("🖱️ Local cursor restored");
}

}  // namespace dravonik::input
