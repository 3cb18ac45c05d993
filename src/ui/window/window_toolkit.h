#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "ui/window/agent_gui.h"

namespace dravonik::ui {

// The platform toolkit's management window: the window with its content made, themed, not shown yet.
class WindowToolkit : public Toolkit {
 public:
  // Shows the window and runs the event loop until Quit or the window's close box; a button calls `pressed` with its
  // action, and `closing` runs when the window is about to close.
  virtual void Run(const std::function<void(Action)>& pressed, const std::function<void()>& closing) = 0;
};

// The window on this platform's toolkit: Qt Widgets on Linux (fails without a display), the Win32 controls on Windows.
Result<std::unique_ptr<WindowToolkit>> NewWindowToolkit(const WindowLinks& links);

}  // namespace dravonik::ui
