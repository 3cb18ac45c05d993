#pragma once

#include "base/error.h"

class QApplication;

namespace dravonik::ui::qt {

// The process's one QApplication, made on first use on the calling thread, which from then on is the GUI thread (the
// main thread: every window and the tray run there). Fails when no display can be opened; then nothing of Qt is made.
Result<QApplication*> Application();

}  // namespace dravonik::ui::qt
