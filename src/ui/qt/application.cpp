#include "ui/qt/application.h"

#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace dravonik::ui::qt {
namespace {

// QApplication keeps references to its argument count and vector for its whole life.
int argumentCount = 1;
char programName[] = "dravonik-agent";
char* arguments[] = {programName, nullptr};

std::mutex mutex;
std::unique_ptr<QApplication> application;

}  // namespace

Result<QApplication*> Application() {
  std::lock_guard lock(mutex);
  if (application) return application.get();
  // Qt ends the process when its platform plugin cannot open the display: ask first.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0') &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    return Failf("no display (DISPLAY is not set)");
  }
  application = std::make_unique<QApplication>(argumentCount, arguments);
  // Gone before the exit handlers of Qt's own statics, which it still uses: those registered while it was made run
  // after this one (destroyed among them, it crashes the process's exit).
  std::atexit([] {
    std::lock_guard exiting(mutex);
    application.reset();
  });
  QGuiApplication::setApplicationDisplayName("Dravonik Agent");
  QApplication::setQuitOnLastWindowClosed(false);
  return application.get();
}

void DestroyApplication() {
  std::lock_guard lock(mutex);
  application.reset();
}

}  // namespace dravonik::ui::qt
