#pragma once

#include "base/error.h"

class QApplication;

namespace dravonik::ui::qt {

// The process's one QApplication, made on first use on the calling thread, which from then on is the GUI thread (the
// main thread: every window and the tray run there). Fails when no display can be opened; then nothing of Qt is made.
Result<QApplication*> Application();

// Takes the QApplication down, on the GUI thread once its windows are gone; the next Application() makes a new one.
// Called before main returns: left to the end of the process it would be destroyed after globals of Qt that it still
// uses (made lazily, for example by a message box) and crash there.
void DestroyApplication();

}  // namespace dravonik::ui::qt
